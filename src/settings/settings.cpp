/*
 * Converts settings to JSON text and back. Reading is all or nothing: one known key of the wrong
 * type discards the whole document, including values already read.
 */
#include "settings/settings.h"

#include "core/json.h"

namespace ondrel::settings {

std::string render_settings_file(const Settings& settings) {
  ordered_json doc = ordered_json::object();
  if (settings.active_cli) doc["active_cli"] = *settings.active_cli;
  doc["onboarded"] = settings.onboarded;
  doc["autostart"] = settings.autostart;
  return core::dump(doc, 2);
}

std::optional<Settings> parse_settings_file(std::string_view text) {
  auto doc = core::parse_json_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Settings out;
  // Differs from the default of Settings: "{}" gives autostart true, while text that is refused
  // leaves the caller to its own default.
  out.autostart = true;
  // Null is accepted for this key alone. The string is not checked against the known ids here.
  if (auto it = doc->find("active_cli"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.active_cli = it->get<std::string>();
  }
  if (auto it = doc->find("onboarded"); it != doc->end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.onboarded = it->get<bool>();
  }
  if (auto it = doc->find("autostart"); it != doc->end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.autostart = it->get<bool>();
  }
  return out;
}

}  // namespace ondrel::settings
