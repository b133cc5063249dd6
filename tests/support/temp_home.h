#pragma once
// A temporary HOME for the length of one test: set on construction, removed and restored
// on destruction; and what tests ask of the files they find there.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// A fresh empty folder under the system's temporary folder; removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

// The permission bits of what `path` names (0 when nothing is there).
mode_t mode_of(const std::filesystem::path& path);

}  // namespace ondrel::testing
