#pragma once
// The one place that knows where the system keeps its files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::core {

// HOME when it is set and valid UTF-8.
std::optional<std::string> home_env();

// HOME, or "/tmp" when unset or not valid UTF-8: the base of the stores and the tools' folders.
std::filesystem::path home_base();

// The name of the system's folder inside a home folder.
inline constexpr std::string_view kDataDirName = ".ondrel";

// `home`/.ondrel (a relative ".ondrel" for an empty `home`).
std::filesystem::path data_dir_in(const std::filesystem::path& home);

// ~/.ondrel, from home_base.
std::filesystem::path data_dir();

}  // namespace ondrel::core
