/*
 * Turns what the tool printed into a CLIResult, falling back to the raw text wherever the expected
 * structure is absent, so a caller has an answer to show even for output that is not JSON. The
 * document is parsed once, and the model is then picked by comparing the token counts of its
 * entries.
 */
#include "cli/gemini/gemini_output.h"

#include <cstdint>
#include <optional>

#include "core/json.h"

namespace ondrel::cli::gemini {
namespace {

std::uint64_t candidate_tokens(const json& model_stats) {
  const json* tokens = core::object_member(model_stats, "tokens");
  return tokens ? core::unsigned_member(*tokens, "candidates").value_or(0) : 0;
}

std::optional<std::string> busiest_model(const json& document) {
  const json* stats = core::object_member(document, "stats");
  const json* models = stats ? core::object_member(*stats, "models") : nullptr;
  if (models == nullptr || models->empty()) return std::nullopt;
  // The object's members come in ascending byte order of their names, so taking a later
  // equal count hands ties to the name that sorts last.
  std::optional<std::string> best;
  // Zero counts still compete, so entries without usable counts yield the last name rather than
  // none. With a at 7, b at 7 and c at 2, b replaces a and c is passed over, giving b.
  std::uint64_t best_count = 0;
  for (auto it = models->begin(); it != models->end(); ++it) {
    const std::uint64_t count = candidate_tokens(it.value());
    if (!best || count >= best_count) {
      best = it.key();
      best_count = count;
    }
  }
  return best;
}

}  // namespace

CLIResult parse_gemini_json_output(const std::string& text) {
  auto parsed = core::parse_json(text);
  // Session id and model stay absent here; the absent id is what later sends settle_session_id to
  // the session listing.
  if (!parsed) return CLIResult{text, std::nullopt, std::nullopt};
  const json& document = *parsed;

  CLIResult result;
  const std::string* response = core::text_member(document, "response");
  result.response = response != nullptr ? *response : text;
  if (const std::string* session = core::text_member(document, "session_id")) result.session_id = *session;
  result.model = busiest_model(document);
  return result;
}

}  // namespace ondrel::cli::gemini
