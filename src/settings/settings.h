#pragma once
// The user's settings and the text of `~/.ondrel/settings.json`.

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::settings {

struct Settings {
  std::optional<std::string> active_cli;  // one of kToolIds (tool_ids.h) once chosen
  bool onboarded = false;
  bool autostart = false;

  bool operator==(const Settings&) const = default;
};

// Two-space pretty print: "active_cli" only when present, then "onboarded", "autostart";
// no newline at the end.
std::string render_settings_file(const Settings& settings);

// One JSON object; "active_cli" missing or null is absent, "onboarded" missing is false,
// "autostart" missing is true (the file's own default). Unknown keys are ignored. Not JSON,
// not an object, a repeated key or a wrong type: nothing (the caller uses Settings{}).
std::optional<Settings> parse_settings_file(std::string_view text);

}  // namespace ondrel::settings
