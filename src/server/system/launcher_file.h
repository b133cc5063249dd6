#pragma once
// The part both start-at-login back ends share: checks on the application path, the
// registration folder, and writing or removing the one file. A back end only says where the
// file goes and what it holds.

#include <sys/types.h>

#include "server/system/launcher.h"

namespace ondrel::server::system::detail {

struct Registration {
  std::filesystem::path app_path;
  std::filesystem::path folder;  // holds `file`
  std::filesystem::path file;
  // How many missing folders, counted from `folder` upwards, enable may create.
  int creatable_levels = 1;
  mode_t folder_mode = 0755;
  std::string contents;  // the whole file
};

class FileLauncher final : public Launcher {
 public:
  explicit FileLauncher(Registration registration) : reg_(std::move(registration)) {}

  std::expected<bool, std::string> is_enabled() const override;
  std::expected<void, std::string> enable() const override;
  std::expected<void, std::string> disable() const override;
  const std::filesystem::path& registration_file() const override { return reg_.file; }
  const std::filesystem::path& app_path() const override { return reg_.app_path; }

 private:
  Registration reg_;
};

// The home folder a launcher uses: the option, else core::home_base().
std::filesystem::path launcher_home(const LauncherOptions& options);

// The Exec value of a desktop entry that starts `program`: quoted, with the escapes of both
// the Exec rules and string values.
std::string desktop_exec(const std::filesystem::path& program);

// A base directory: `option`, else $`variable` when it is an absolute path, else `fallback`.
std::filesystem::path base_directory(const std::optional<std::filesystem::path>& option, const char* variable,
                                     const std::filesystem::path& fallback);

}  // namespace ondrel::server::system::detail
