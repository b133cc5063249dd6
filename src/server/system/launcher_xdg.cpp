// The XDG back end: a desktop entry in the autostart folder of the user's configuration
// home, which freedesktop sessions start at login.

#include <cstdlib>

#include "core/text.h"
#include "server/system/launcher.h"
#include "server/system/launcher_file.h"

namespace ondrel::server::system {
namespace {

// The escapes of a desktop-entry string value.
std::string entry_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument, always quoted: inside the quotes ", `, $ and \ take a backslash and a
// literal % is doubled so it is not read as a field code. The string-value escapes are
// applied on top by the caller, as readers undo them first.
std::string exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_contents(std::string_view name, const std::filesystem::path& program) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += entry_string(name);
  out += "\nExec=";
  out += detail::desktop_exec(program);
  out += '\n';
  return out;
}

std::filesystem::path config_home(const LauncherOptions& options, const std::filesystem::path& home) {
  return detail::base_directory(options.config_home, "XDG_CONFIG_HOME", home / ".config");
}

}  // namespace

namespace detail {

std::string desktop_exec(const std::filesystem::path& program) { return entry_string(exec_argument(program.string())); }

std::filesystem::path base_directory(const std::optional<std::filesystem::path>& option, const char* variable,
                                     const std::filesystem::path& fallback) {
  if (option) return *option;
  // The base directory rules ignore a relative value.
  if (const char* env = std::getenv(variable); env && core::is_valid_utf8(env)) {
    std::filesystem::path p(env);
    if (p.is_absolute()) return p;
  }
  return fallback;
}

}  // namespace detail

std::unique_ptr<Launcher> make_xdg_launcher(const LauncherOptions& options) {
  detail::Registration reg;
  reg.app_path = options.app_path ? *options.app_path : running_program();
  reg.folder = config_home(options, detail::launcher_home(options)) / "autostart";
  reg.file = reg.folder / (options.app_name + ".desktop");
  reg.creatable_levels = 2;  // the configuration home and its autostart folder
  reg.folder_mode = 0700;    // the base directory rules' mode for folders they create
  reg.contents = desktop_contents(options.app_name, reg.app_path);
  return std::make_unique<detail::FileLauncher>(std::move(reg));
}

}  // namespace ondrel::server::system
