#pragma once
// STAND-IN until the compiled-in application context (app/config.h) is on this branch: the
// two values the shell needs from it. Replaced by that header's constants after the merge.

#include <string_view>

namespace ondrel::app {

inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kSettingsPageUrl = "ondrel-app://localhost/index.html";

}  // namespace ondrel::app
