#pragma once
// Start at login: one registration file in the user's home folder that the desktop session
// reads when the user logs in. Two back ends write it: a launch-agent property list (macOS)
// and an XDG autostart entry (Linux and other free desktops); the build picks the platform's
// one. Both are plain file writers, so either can be driven and checked on any system.
//
// Operations are synchronous file-system calls; a launcher holds no state beyond its paths,
// so one may be used from any thread. Errors are the system's own texts.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ondrel::server::system {

// Where a launcher writes and what it starts. Unset fields take the back end's defaults,
// which are the system's fixed values; tests set them.
struct LauncherOptions {
  std::string app_name = "Ondrel";
  // Default: "/Applications/Ondrel.app" (plist), the running program (XDG).
  std::optional<std::filesystem::path> app_path;
  // Default: core::home_base(), read when the launcher is built.
  std::optional<std::filesystem::path> home;
  // XDG only. Default: $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config.
  std::optional<std::filesystem::path> config_home;
};

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Whether the registration file exists. Error: the file's state cannot be read.
  virtual std::expected<bool, std::string> is_enabled() const = 0;

  // Writes the registration file whole, replacing an earlier one. The application must exist
  // ("app path doesn't exist: <path>") and be absolute ("app path is not absolute: <path>");
  // the registration folder is created when missing, the home folder never.
  virtual std::expected<void, std::string> enable() const = 0;

  // Removes the registration file; nothing to remove is a success.
  virtual std::expected<void, std::string> disable() const = 0;

  virtual const std::filesystem::path& registration_file() const = 0;
  virtual const std::filesystem::path& app_path() const = 0;
};

// ~/Library/LaunchAgents/<name>.plist with Label, ProgramArguments [app path], RunAtLoad.
std::unique_ptr<Launcher> make_plist_launcher(const LauncherOptions& options = {});

// <config home>/autostart/<name>.desktop whose Exec starts the app path.
std::unique_ptr<Launcher> make_xdg_launcher(const LauncherOptions& options = {});

// The platform's back end, chosen at build time: plist on macOS, XDG elsewhere.
std::unique_ptr<Launcher> make_launcher(const LauncherOptions& options = {});

// Where the build installs the `ondrel` executable.
std::filesystem::path installed_binary();

// The program that is running, which the XDG entry starts by default: the absolute path that
// /proc/self/exe resolves to (program_from_exe_link), or installed_binary() on a system
// without it. A program run from its build tree registers itself as well as an installed one.
std::filesystem::path running_program();

// The program path in what /proc/self/exe resolves to. A program replaced on disk while it
// runs (a rebuild) resolves to "<path> (deleted)": when nothing exists under that name but
// <path> exists, <path> is the program (the new build). Anything else is returned as it is,
// for the launcher's own checks.
std::filesystem::path program_from_exe_link(const std::filesystem::path& link);

}  // namespace ondrel::server::system
