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
#include <string_view>
#include <vector>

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

// The handler of "ondrel:" links on a free desktop: a desktop entry that names the scheme,
// made the user's default. Where the build was not installed (run from its build tree), no
// entry names the scheme; where it was installed and then removed, the entry names a program
// that is gone: either way links fail until the running program registers itself.
inline constexpr std::string_view kLinkMimeType = "x-scheme-handler/ondrel";
inline constexpr std::string_view kLinkEntryId = "ondrel.desktop";

// Where ensure_link_handler reads and writes, with the XDG base directory defaults (each from
// its variable when that holds an absolute path); tests set them.
struct LinkHandlerOptions {
  // Default: the running program.
  std::optional<std::filesystem::path> app_path;
  std::optional<std::filesystem::path> home;         // core::home_base()
  std::optional<std::filesystem::path> config_home;  // $XDG_CONFIG_HOME, <home>/.config
  std::optional<std::filesystem::path> data_home;    // $XDG_DATA_HOME, <home>/.local/share
  std::optional<std::vector<std::filesystem::path>> config_dirs;  // $XDG_CONFIG_DIRS, /etc/xdg
  std::optional<std::vector<std::filesystem::path>> data_dirs;    // $XDG_DATA_DIRS, /usr/local/share:/usr/share
  // The folders a command name in an entry's Exec is looked up in. Default: $PATH.
  std::optional<std::string> path;
  // The entry's Icon. Default: the checkout's icon file when it is there (a build run where it
  // was built), else the installed icon's name "ondrel".
  std::optional<std::string> icon;
};

// The desktop entry that opens the scheme now, as the desktop would choose it: the user's and
// then the system's defaults (mimeapps.list), else an entry the system's desktop database
// lists for it (mimeinfo.cache). Nothing when none is found.
std::optional<std::filesystem::path> link_handler_entry(const LinkHandlerOptions& options = {});

// When no entry opens the scheme, or the one that does starts a program that does not exist:
// writes <data home>/applications/ondrel.desktop, which starts the running program with the
// link and carries the icon, and makes it the default in <config home>/mimeapps.list (other lines kept). A working
// handler, an installed copy's system-wide entry for one, is left as it is. Returns whether it
// registered. Error: a file could not be written.
std::expected<bool, std::string> ensure_link_handler(const LinkHandlerOptions& options = {});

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
