#pragma once
// Whether Gemini is signed in the tool's headless way, by API key: its settings select the
// API-key method and a key is there for it. Read from the tool's own files and the agent's
// environment; nothing is started.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::cli::gemini {

// The value of `name` in a dotenv text ("NAME=value" lines; "export " before the name,
// blanks around "=", quotes around the value and a " #" comment after an unquoted one are
// allowed, as the tool reads them); the last assignment wins. None when it is not assigned.
std::optional<std::string> dotenv_value(std::string_view text, std::string_view name);

// True when `home`/.gemini/settings.json selects "gemini-api-key" ("security"."auth".
// "selectedType", or "selectedAuthType" of older releases) and GEMINI_API_KEY is non-empty in
// `environment_key` (the agent's own variable) or in the file the tool reads its variables
// from: `home`/.gemini/.env, or `home`/.env when that one does not exist.
bool signed_in_by_api_key(const std::filesystem::path& home, const std::optional<std::string>& environment_key);

}  // namespace ondrel::cli::gemini
