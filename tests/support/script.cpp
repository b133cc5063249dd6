/*
 * Sets up fake programs on disk and builds the lookup that finds them.
 */
#include "support/script.h"

#include <fstream>

namespace ondrel::testing {

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the script is flushed before it
  // is made executable.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::function<std::optional<std::filesystem::path>(std::string_view name)> programs_in(
    std::vector<std::filesystem::path> folders) {
  return [folders = std::move(folders)](std::string_view name) -> std::optional<std::filesystem::path> {
    for (const auto& folder : folders) {
      // With an error code, a folder that can't be examined counts as a miss instead of throwing.
      std::error_code ec;
      if (std::filesystem::exists(folder / name, ec)) return folder / name;
    }
    return std::nullopt;
  };
}

}  // namespace ondrel::testing
