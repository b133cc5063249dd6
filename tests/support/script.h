#pragma once
// Small executable shell scripts that stand in for programs (a node that prints a version),
// and where a test's program lookup finds them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::testing {

// Writes "#!/bin/sh\n" + `body` to `path` (parents created) with mode 0755.
void write_script(const std::filesystem::path& path, const std::string& body);

// A program lookup that finds a name only in `folders`, the first holding it winning: a
// machine whose PATH is just those folders.
std::function<std::optional<std::filesystem::path>(std::string_view name)> programs_in(
    std::vector<std::filesystem::path> folders);

}  // namespace ondrel::testing
