// The handler of "ondrel:" links: found as the desktop's MIME rules find it (the default
// applications of mimeapps.list, then the desktop database's mimeinfo.cache), and registered
// for the running program when it is missing or broken.

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "server/system/launcher.h"
#include "server/system/launcher_file.h"

#ifndef ONDREL_SOURCE_ICON
#error "ONDREL_SOURCE_ICON must name the checkout's application icon (cmake/areas/launcher.cmake)"
#endif

namespace ondrel::server::system {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

struct Folders {
  fs::path config_home;
  fs::path data_home;
  std::vector<fs::path> config_dirs;
  std::vector<fs::path> data_dirs;
};

// The absolute folders of a colon-separated list.
std::vector<fs::path> split_folders(std::string_view text) {
  std::vector<fs::path> out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    fs::path p(text.substr(start, end - start));
    if (p.is_absolute()) out.push_back(p);
    start = end + 1;
  }
  return out;
}

std::vector<fs::path> path_list(const std::optional<std::vector<fs::path>>& option, const char* variable,
                                std::string_view fallback) {
  if (option) return *option;
  const char* env = std::getenv(variable);
  return split_folders(env != nullptr && *env != '\0' && core::is_valid_utf8(env) ? env : fallback);
}

Folders folders(const LinkHandlerOptions& options) {
  const fs::path home = options.home ? *options.home : core::home_base();
  Folders f;
  f.config_home = detail::base_directory(options.config_home, "XDG_CONFIG_HOME", home / ".config");
  f.data_home = detail::base_directory(options.data_home, "XDG_DATA_HOME", home / ".local/share");
  f.config_dirs = path_list(options.config_dirs, "XDG_CONFIG_DIRS", "/etc/xdg");
  f.data_dirs = path_list(options.data_dirs, "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  return f;
}

// The folders of desktop entries, the user's first.
std::vector<fs::path> application_dirs(const Folders& f) {
  std::vector<fs::path> dirs{f.data_home / "applications"};
  for (const auto& d : f.data_dirs) dirs.push_back(d / "applications");
  return dirs;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `key` in `group` of a desktop-style key file; nothing when absent.
std::optional<std::string> key_value(std::string_view text, std::string_view group, std::string_view key) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.starts_with('[')) {
      in_group = l == group;
      continue;
    }
    if (!in_group) continue;
    const auto eq = l.find('=');
    if (eq != std::string_view::npos && trim(l.substr(0, eq)) == key) return std::string(trim(l.substr(eq + 1)));
  }
  return std::nullopt;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < value.size();) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = trim(value.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::optional<fs::path> find_entry(const std::vector<fs::path>& dirs, const std::string& id) {
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(d / id, ec)) return d / id;
  }
  return std::nullopt;
}

// The first entry found among the ids listed for the scheme in `group` of each file.
std::optional<fs::path> first_listed(const std::vector<fs::path>& files, std::string_view group,
                                     const std::vector<fs::path>& entry_dirs) {
  for (const auto& file : files) {
    auto text = core::read_file(file);
    if (!text) continue;
    auto value = key_value(*text, group, kLinkMimeType);
    if (!value) continue;
    for (const auto& id : split_list(*value)) {
      if (auto entry = find_entry(entry_dirs, id)) return entry;
    }
  }
  return std::nullopt;
}

// A string value with its escapes undone (backslash and s, n, t, r, or a second backslash).
std::string unescape_string(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char c = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += c;
    }
  }
  return out;
}

// The program of an Exec value: its first argument, quotes and escapes undone.
std::string exec_program(std::string_view exec) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '\\' && i + 1 < exec.size()) {
      out += exec[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!out.empty()) break;
    } else {
      out += c;
    }
  }
  return out;
}

bool runnable(const fs::path& program) { return ::access(program.c_str(), X_OK) == 0 && !fs::is_directory(program); }

// Whether the entry's program exists: an absolute path as it is, a name on `path`.
bool starts_an_existing_program(const fs::path& entry, const std::string& path) {
  auto text = core::read_file(entry);
  if (!text) return false;
  auto exec = key_value(*text, "[Desktop Entry]", "Exec");
  if (!exec) return false;
  const std::string program = exec_program(unescape_string(*exec));
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return runnable(program);
  for (const auto& dir : split_folders(path)) {
    if (runnable(dir / program)) return true;
  }
  return false;
}

// The program as the Exec argument: as it is when it holds no character the Exec rules reserve,
// quoted otherwise. xdg-open's own reader (a desktop without a session of its own) takes the
// first word of Exec literally, quotes and all.
std::string exec_of(const fs::path& program) {
  const std::string p = program.string();
  const bool plain = !p.empty() && p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789/._+-,@:") == std::string::npos;
  return plain ? p : detail::desktop_exec(program);
}

std::string default_icon() {
  std::error_code ec;
  return fs::is_regular_file(ONDREL_SOURCE_ICON, ec) ? ONDREL_SOURCE_ICON : "ondrel";
}

std::string entry_contents(const fs::path& program, const std::string& icon) {
  return "[Desktop Entry]\nType=Application\nName=Ondrel\nComment=Local agent for the Ondrel Figma plugin\nExec=" +
         exec_of(program) + " %u\nIcon=" + icon + "\nTerminal=false\nMimeType=" + std::string(kLinkMimeType) + ";\n";
}

// `text` of a mimeapps.list with the scheme's default set to our entry, all else kept.
std::string with_default(const std::string& text) {
  const std::string line = std::string(kLinkMimeType) + "=" + std::string(kLinkEntryId);
  std::istringstream in(text);
  std::string out;
  std::string l;
  bool in_group = false;
  bool done = false;
  while (std::getline(in, l)) {
    std::string_view t = trim(l);
    if (t.starts_with('[')) {
      in_group = t == kDefaultsGroup;
      out += l + "\n";
      if (in_group && !done) {
        out += line + "\n";
        done = true;
      }
      continue;
    }
    const auto eq = t.find('=');
    if (in_group && eq != std::string_view::npos && trim(t.substr(0, eq)) == kLinkMimeType) continue;
    out += l + "\n";
  }
  if (!done) {
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += std::string(kDefaultsGroup) + "\n" + line + "\n";
  }
  return out;
}

std::optional<fs::path> handler_entry(const Folders& f) {
  const std::vector<fs::path> entry_dirs = application_dirs(f);
  std::vector<fs::path> lists{f.config_home / "mimeapps.list"};
  for (const auto& d : f.config_dirs) lists.push_back(d / "mimeapps.list");
  for (const auto& d : entry_dirs) lists.push_back(d / "mimeapps.list");
  if (auto entry = first_listed(lists, kDefaultsGroup, entry_dirs)) return entry;
  std::vector<fs::path> caches;
  for (const auto& d : entry_dirs) caches.push_back(d / "mimeinfo.cache");
  return first_listed(caches, "[MIME Cache]", entry_dirs);
}

}  // namespace

std::optional<std::filesystem::path> link_handler_entry(const LinkHandlerOptions& options) {
  return handler_entry(folders(options));
}

std::expected<bool, std::string> ensure_link_handler(const LinkHandlerOptions& options) {
  const Folders f = folders(options);
  const char* env_path = std::getenv("PATH");
  const std::string path = options.path ? *options.path : (env_path != nullptr ? env_path : "");
  if (auto entry = handler_entry(f); entry && starts_an_existing_program(*entry, path)) return false;

  const fs::path program = options.app_path ? *options.app_path : running_program();
  const fs::path apps = f.data_home / "applications";
  if (auto made = core::create_dirs(apps, 0700); !made) return std::unexpected(made.error());
  if (auto written = core::write_file_atomic(apps / kLinkEntryId, entry_contents(program, options.icon ? *options.icon : default_icon()), 0644); !written) {
    return std::unexpected(written.error());
  }
  const fs::path list = f.config_home / "mimeapps.list";
  auto existing = core::read_file(list);
  // A list that is there but cannot be read is never replaced: the user's other defaults are in it.
  std::error_code ec;
  if (!existing && fs::exists(fs::symlink_status(list, ec))) return std::unexpected(existing.error());
  if (auto made = core::create_dirs(f.config_home, 0700); !made) return std::unexpected(made.error());
  if (auto written = core::write_file_atomic(list, with_default(existing.value_or("")), 0644); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace ondrel::server::system
