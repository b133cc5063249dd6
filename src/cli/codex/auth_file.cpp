/*
 * Tells from the text of the Codex auth.json whether it holds a sign-in: an access token on a plan
 * not known to be free, or else an API key. Each check parses the text afresh and shares no state,
 * so they can be called in any order. Text that is not valid UTF-8 or not JSON makes them all
 * answer false.
 */
#include "cli/codex/auth_file.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"

namespace ondrel::cli::codex {
namespace {

std::optional<json> parse_auth(std::string_view auth_json) {
  if (!core::is_valid_utf8(auth_json)) return std::nullopt;
  auto parsed = core::parse_json(auth_json);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The result points into `auth`, which must outlive it.
const std::string* token(const json& auth, const char* name) {
  const json* tokens = core::object_member(auth, "tokens");
  return tokens ? core::text_member(*tokens, name) : nullptr;
}

// "-_8" becomes "+/8" and then, padded to a multiple of four, "+/8=".
std::string base64url_to_standard(std::string_view part) {
  std::string text(part);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text += '=';
  return text;
}

}  // namespace

std::filesystem::path auth_file_path() { return core::home_base() / ".codex" / "auth.json"; }

bool has_access_token(std::string_view auth_json) {
  const auto auth = parse_auth(auth_json);
  if (!auth) return false;
  const std::string* access = token(*auth, "access_token");
  return access != nullptr && !access->empty();
}

bool has_api_key(std::string_view auth_json) {
  const auto auth = parse_auth(auth_json);
  if (!auth) return false;
  const std::string* key = core::text_member(*auth, "OPENAI_API_KEY");
  if (key == nullptr || key->empty()) return false;
  const auto mode = auth->find("auth_mode");
  // A missing or null mode lets the key count; any other value than "apikey" rules it out.
  return mode == auth->end() || mode->is_null() || (mode->is_string() && mode->get_ref<const std::string&>() == "apikey");
}

bool is_signed_in(std::string_view auth_json) {
  // An access token settles the answer: on the free plan, an API key beside it is not looked at.
  if (has_access_token(auth_json)) return !is_free_plan(auth_json);
  return has_api_key(auth_json);
}

// False also when the plan cannot be read, so is_signed_in then accepts the access token.
bool is_free_plan(std::string_view auth_json) {
  const auto auth = parse_auth(auth_json);
  if (!auth) return false;
  const std::string* id_token = token(*auth, "id_token");
  if (id_token == nullptr) return false;
  const std::size_t first_dot = id_token->find('.');
  if (first_dot == std::string::npos) return false;
  const std::size_t second_dot = id_token->find('.', first_dot + 1);
  // For "h.p.s" the dots are at 1 and 3, which gives "p"; without a second dot the part runs to
  // the end.
  const std::string_view claims_part = std::string_view(*id_token).substr(
      first_dot + 1, second_dot == std::string::npos ? std::string_view::npos : second_dot - first_dot - 1);

  auto decoded = core::base64_decode_strict(base64url_to_standard(claims_part));
  if (!decoded) return false;
  const auto claims = parse_auth(*decoded);
  if (!claims) return false;
  const json* auth_claims = core::object_member(*claims, kAuthClaimsMember);
  const std::string* plan = auth_claims ? core::text_member(*auth_claims, "chatgpt_plan_type") : nullptr;
  return plan != nullptr && *plan == "free";
}

}  // namespace ondrel::cli::codex
