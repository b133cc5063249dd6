#pragma once
// The files under tests/fixtures/.

#include <filesystem>
#include <string>

namespace ondrel::testing {

// The bytes of tests/fixtures/<relative>; throws when the file cannot be read.
std::string fixture_text(const std::filesystem::path& relative);

}  // namespace ondrel::testing
