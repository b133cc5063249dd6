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

// From the file's text: the claims part (the second "."-separated part) of "tokens"."id_token",
// base64url turned into standard base64 ("-" -> "+", "_" -> "/", "=" padding added) and
// decoded strictly, is a JSON object whose kAuthClaimsMember."chatgpt_plan_type" is "free".
bool is_free_plan(std::string_view auth_json);

}  // namespace ondrel::cli::codex
