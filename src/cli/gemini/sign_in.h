#pragma once
// Whether Gemini is signed in, judged from the tool's own files and the agent's environment
// the way the tool judges it when it starts headless; nothing is started. And the one change
// the agent makes to those files: selecting the Google sign-in before it starts one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::cli::gemini {

// The Google sign-in method of the tool's settings.
inline constexpr std::string_view kGoogleSignIn = "oauth-personal";

// The value of `name` in a dotenv text ("NAME=value" lines; "export " before the name,
// blanks around "=", quotes around the value and a " #" comment after an unquoted one are
// allowed, as the tool reads them); the last assignment wins. None when it is not assigned.
std::optional<std::string> dotenv_value(std::string_view text, std::string_view name);

// Whether `home`/.gemini/oauth_creds.json holds credentials the tool can use: a JSON object
// with a non-empty "access_token" or "refresh_token" text. A file that is not JSON, or holds
// no token, the tool skips as if it were absent.
bool has_google_credentials(const std::filesystem::path& home);

// The sign-in method `home`/.gemini/settings.json selects: "security"."auth"."selectedType",
// else "selectedAuthType" of older releases. None when neither is a text, or the file is not
// JSON.
std::optional<std::string> selected_method(const std::filesystem::path& home);

// True when the settings select "gemini-api-key", or select no method at all (the tool then
// takes the key's presence as its method), and GEMINI_API_KEY is non-empty in
// `environment_key` (the agent's own variable) or in the file the tool reads its variables
// from: `home`/.gemini/.env, or `home`/.env when that one does not exist.
bool signed_in_by_api_key(const std::filesystem::path& home, const std::optional<std::string>& environment_key);

// Signed in as the tool would find itself: usable Google credentials, or an API key as above.
bool signed_in(const std::filesystem::path& home, const std::optional<std::string>& environment_key);

// Makes the settings select the Google sign-in when they select no method: started headless,
// the tool refuses to sign in until a method is selected. Releases before 0.3 read the
// top-level "selectedAuthType", later ones (and one that cannot be told) "security"."auth".
// "selectedType". A missing file is created; every other member of the file is kept. Nothing
// is written when a method is selected already, or the file is not a JSON object (the tool's
// own comments are kept so; it then tells what it misses itself). Error: the OS error text.
std::expected<void, std::string> select_google_sign_in(const std::filesystem::path& home,
                                                      const std::optional<std::string>& release);

}  // namespace ondrel::cli::gemini
