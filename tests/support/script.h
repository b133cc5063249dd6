#pragma once
// Small executable shell scripts that stand in for programs (a node that prints a version).

#include <filesystem>
#include <string>

namespace ondrel::testing {

// Writes "#!/bin/sh\n" + `body` to `path` (parents created) with mode 0755.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace ondrel::testing
