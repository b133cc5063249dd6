#include "cli/gemini/sign_in.h"

#include <system_error>

#include "core/files.h"
#include "core/json.h"

namespace ondrel::cli::gemini {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// The value part of one assignment: quoted (up to the closing quote) or bare (up to a " #").
std::string value_of(std::string_view raw) {
  raw = trimmed(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'' || raw.front() == '`')) {
    const std::size_t close = raw.find(raw.front(), 1);
    if (close != std::string_view::npos) return std::string(raw.substr(1, close - 1));
  }
  if (const std::size_t comment = raw.find(" #"); comment != std::string_view::npos) raw = raw.substr(0, comment);
  return std::string(trimmed(raw));
}

bool selects_api_key(const fs::path& settings_file) {
  auto text = core::read_file(settings_file);
  if (!text) return false;
  auto settings = core::parse_json(*text);
  if (!settings) return false;
  const json* security = core::object_member(*settings, "security");
  const json* auth = security ? core::object_member(*security, "auth") : nullptr;
  const std::string* selected = auth ? core::text_member(*auth, "selectedType") : nullptr;
  if (selected == nullptr) selected = core::text_member(*settings, "selectedAuthType");
  return selected != nullptr && *selected == "gemini-api-key";
}

}  // namespace

std::optional<std::string> dotenv_value(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimmed(line);
    if (line.starts_with("export ")) line = trimmed(line.substr(7));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != name) continue;
    found = value_of(line.substr(equals + 1));
  }
  return found;
}

bool signed_in_by_api_key(const fs::path& home, const std::optional<std::string>& environment_key) {
  if (!selects_api_key(home / ".gemini" / "settings.json")) return false;
  if (environment_key && !environment_key->empty()) return true;
  std::error_code ec;
  fs::path env_file = home / ".gemini" / ".env";
  if (!fs::exists(env_file, ec)) env_file = home / ".env";
  auto text = core::read_file(env_file);
  if (!text) return false;
  const auto key = dotenv_value(*text, "GEMINI_API_KEY");
  return key && !key->empty();
}

}  // namespace ondrel::cli::gemini
