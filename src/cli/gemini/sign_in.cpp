/*
 * Reads the Gemini settings, credentials and dotenv files under a home folder to tell whether a
 * sign-in is in place, and writes the Google method into the settings when none is selected.
 * signed_in tries the Google credentials first and then the API key, which counts only if
 * selected_method names that method or finds none. Nothing is cached: the files are read again on
 * each call, so an answer reflects the disk at that moment. select_google_sign_in is the one
 * function here that reports an error text; the others fold failures into "no" or none.
 */
#include "cli/gemini/sign_in.h"

#include <system_error>

#include "cli/gemini/release.h"
#include "core/files.h"
#include "core/json.h"

namespace ondrel::cli::gemini {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kApiKeyMethod = "gemini-api-key";

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  // The + 1 turns the last index into a length: "  ab " has start 2 and last index 3, so 2
  // characters are taken.
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// The value part of one assignment: quoted (up to the closing quote) or bare (up to a " #").
std::string value_of(std::string_view raw) {
  raw = trimmed(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'' || raw.front() == '`')) {
    const std::size_t close = raw.find(raw.front(), 1);
    if (close != std::string_view::npos) return std::string(raw.substr(1, close - 1));
  }
  // A quote that is never closed falls through to here and stays part of the value. The blank
  // before "#" matters: abc#1 stays whole, while abc #1 becomes abc.
  if (const std::size_t comment = raw.find(" #"); comment != std::string_view::npos) raw = raw.substr(0, comment);
  return std::string(trimmed(raw));
}

fs::path settings_file(const fs::path& home) { return home / ".gemini" / "settings.json"; }

// Missing and malformed files both give none, so a caller that must tell them apart checks for
// existence itself, as select_google_sign_in does.
std::optional<json> read_json(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text) return std::nullopt;
  auto value = core::parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool non_empty_text(const json& object, const char* name) {
  const std::string* text = core::text_member(object, name);
  return text != nullptr && !text->empty();
}

bool has_api_key(const fs::path& home, const std::optional<std::string>& environment_key) {
  if (environment_key && !environment_key->empty()) return true;
  std::error_code ec;
  fs::path env_file = home / ".gemini" / ".env";
  // The two files are alternatives, not layers: once .gemini/.env exists, a key that stands only
  // in the home folder's .env does not count.
  if (!fs::exists(env_file, ec)) env_file = home / ".env";
  auto text = core::read_file(env_file);
  if (!text) return false;
  const auto key = dotenv_value(*text, "GEMINI_API_KEY");
  return key && !key->empty();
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
    // The loop runs on after a match, so a final empty assignment hides an earlier one: A=x
    // followed by A= gives an empty text, which has_api_key takes as no key.
    found = value_of(line.substr(equals + 1));
  }
  return found;
}

bool has_google_credentials(const fs::path& home) {
  const auto credentials = read_json(home / ".gemini" / "oauth_creds.json");
  return credentials && credentials->is_object() &&
         (non_empty_text(*credentials, "access_token") || non_empty_text(*credentials, "refresh_token"));
}

std::optional<std::string> selected_method(const fs::path& home) {
  const auto settings = read_json(settings_file(home));
  if (!settings) return std::nullopt;
  const json* security = core::object_member(*settings, "security");
  const json* auth = security ? core::object_member(*security, "auth") : nullptr;
  const std::string* selected = auth ? core::text_member(*auth, "selectedType") : nullptr;
  if (selected == nullptr) selected = core::text_member(*settings, "selectedAuthType");
  if (selected == nullptr) return std::nullopt;
  return *selected;
}

bool signed_in_by_api_key(const fs::path& home, const std::optional<std::string>& environment_key) {
  const auto method = selected_method(home);
  if (method && *method != kApiKeyMethod) return false;
  return has_api_key(home, environment_key);
}

bool signed_in(const fs::path& home, const std::optional<std::string>& environment_key) {
  return has_google_credentials(home) || signed_in_by_api_key(home, environment_key);
}

std::expected<void, std::string> select_google_sign_in(const fs::path& home, const std::optional<std::string>& release) {
  const fs::path file = settings_file(home);
  json settings = json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto existing = read_json(file);
    // Going on from here would replace the whole file with a fresh object, so content that did not
    // parse is left as it is and the call still succeeds.
    if (!existing || !existing->is_object()) return {};
    settings = std::move(*existing);
  }
  if (selected_method(home)) return {};
  const auto number = release ? major_minor(*release) : std::nullopt;
  // Pairs compare the major number first, then the minor: 0.2 takes this branch, 0.3 and 1.0 do
  // not. An unknown release leaves number empty and gets the nested layout.
  if (number && *number < std::pair{0, 3}) {
    settings["selectedAuthType"] = kGoogleSignIn;
  } else {
    // A member of another type is the user's to mend; it is not replaced.
    json& security = settings["security"];
    // Indexing a missing member creates it as null, hence the step from null to object. These
    // edits touch the copy in memory, so the early returns below leave the file unchanged.
    if (security.is_null()) security = json::object();
    if (!security.is_object()) return {};
    json& auth = security["auth"];
    if (auth.is_null()) auth = json::object();
    if (!auth.is_object()) return {};
    auth["selectedType"] = kGoogleSignIn;
  }
  // An existing folder keeps its mode.
  if (!fs::is_directory(file.parent_path(), ec)) {
    if (auto made = core::create_dirs(file.parent_path(), 0755); !made) return std::unexpected(made.error());
  }
  return core::write_file_atomic(file, settings.dump(2) + "\n", 0644);
}

}  // namespace ondrel::cli::gemini
