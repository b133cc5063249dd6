/*
 * Turns start at login on and off by writing or deleting one file whose path and contents the
 * chosen back end has already worked out. The file's presence is the whole state, so nothing is
 * cached and each call asks the file system again. Turning it on checks the application first,
 * then the folder, then writes, so a refused application leaves the disk untouched.
 */
#include "server/system/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/paths.h"
#include "server/system/launcher_file.h"

#ifndef ONDREL_INSTALLED_BINARY
#error "ONDREL_INSTALLED_BINARY must name the installed executable (cmake/areas/launcher.cmake)"
#endif

namespace ondrel::server::system {
namespace detail {
namespace {

// Only ENOENT counts as missing. Any other stat failure, such as a denied permission, reads as
// present and is left for the later write to report.
bool missing(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// Creates `folder` and at most `levels - 1` missing parents above it; a longer missing chain
// (a home folder that does not exist, say) fails as a plain mkdir would.
std::expected<void, std::string> ensure_folder(const std::filesystem::path& folder, int levels, mode_t mode) {
  if (!missing(folder)) return {};
  int needed = 0;
  // Counts missing folders upwards before creating any. With levels 1, a missing folder under a
  // missing parent reaches 2 and fails with nothing made.
  for (std::filesystem::path p = folder; !p.empty() && missing(p); p = p.parent_path()) {
    if (++needed > levels) return std::unexpected(core::os_error_text(ENOENT));
    if (p == p.parent_path()) break;
  }
  return core::create_dirs(folder, mode);
}

}  // namespace

std::filesystem::path launcher_home(const LauncherOptions& options) {
  return options.home ? *options.home : core::home_base();
}

std::expected<bool, std::string> FileLauncher::is_enabled() const {
  struct stat st{};
  if (::stat(reg_.file.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(core::os_error_text(errno));
}

std::expected<void, std::string> FileLauncher::enable() const {
  std::error_code ec;
  if (!std::filesystem::exists(reg_.app_path, ec)) {
    return std::unexpected("app path doesn't exist: " + reg_.app_path.string());
  }
  if (!reg_.app_path.is_absolute()) {
    return std::unexpected("app path is not absolute: " + reg_.app_path.string());
  }
  if (auto made = ensure_folder(reg_.folder, reg_.creatable_levels, reg_.folder_mode); !made) return made;
  return core::write_file_atomic(reg_.file, reg_.contents, 0644);
}

std::expected<void, std::string> FileLauncher::disable() const {
  // An absent file counts as success, so repeated calls are harmless.
  if (::unlink(reg_.file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(core::os_error_text(errno));
}

}  // namespace detail

std::filesystem::path installed_binary() { return ONDREL_INSTALLED_BINARY; }

std::filesystem::path program_from_exe_link(const std::filesystem::path& link) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = link.native();
  std::error_code ec;
  // A file whose real name ends in the suffix still exists under it and is kept unchanged.
  if (!text.ends_with(kDeleted) || std::filesystem::exists(link, ec)) return link;
  // Drops the 10-character suffix: "/b/ondrel (deleted)" gives "/b/ondrel".
  std::filesystem::path replaced = text.substr(0, text.size() - kDeleted.size());
  return std::filesystem::exists(replaced, ec) ? replaced : link;
}

std::filesystem::path running_program() {
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || link.empty()) return installed_binary();
  return program_from_exe_link(link);
}

std::unique_ptr<Launcher> make_launcher(const LauncherOptions& options) {
#if defined(__APPLE__)
  return make_plist_launcher(options);
#else
  return make_xdg_launcher(options);
#endif
}

}  // namespace ondrel::server::system
