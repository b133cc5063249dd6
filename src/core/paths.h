#pragma once
// The one place that knows where the system keeps its files.

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::core {

// HOME when it is set and valid UTF-8.
std::optional<std::string> home_env();

// HOME, or "/tmp" when unset or not valid UTF-8: the base of the stores and the tools' folders.
std::filesystem::path home_base();

// ~/.ondrel
std::filesystem::path data_dir();

}  // namespace ondrel::core
