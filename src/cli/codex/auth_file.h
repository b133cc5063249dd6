#pragma once
// The sign-in facts of Codex, read from its credentials file ~/.codex/auth.json (HOME, or
// "/tmp" when unset). The file is only read, never written. A file that is missing,
// unreadable, not UTF-8 or not the expected JSON means "not signed in" and "not free".

#include <filesystem>
#include <string_view>

namespace ondrel::cli::codex {

// The claims member of the id token that holds the account's plan.
inline constexpr std::string_view kAuthClaimsMember = "https://api.openai.com/auth";

std::filesystem::path auth_file_path();

// From the file's text: "tokens"."access_token" is a non-empty text.
bool has_access_token(std::string_view auth_json);

// From the file's text: the sign-in of "codex login --with-api-key", {"auth_mode": "apikey",
// "OPENAI_API_KEY": "sk-..."}: a non-empty "OPENAI_API_KEY" text and an "auth_mode" that is
// "apikey" or absent (earlier releases wrote the key alone). Earlier ChatGPT sign-ins kept a
// key beside their tokens, with "auth_mode" "chatgpt" or none: the tokens decide for those.
bool has_api_key(std::string_view auth_json);

// Signed in as far as the file tells: a ChatGPT sign-in (an access token) that is not on the
// free plan, or, without an access token, an API key.
bool is_signed_in(std::string_view auth_json);

// From the file's text: the claims part (the second "."-separated part) of "tokens"."id_token",
// base64url turned into standard base64 ("-" -> "+", "_" -> "/", "=" padding added) and
// decoded strictly, is a JSON object whose kAuthClaimsMember."chatgpt_plan_type" is "free".
bool is_free_plan(std::string_view auth_json);

}  // namespace ondrel::cli::codex
