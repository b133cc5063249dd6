#include "cli/gemini/gemini_output.h"

#include <cstdint>
#include <optional>

#include "core/json.h"

namespace ondrel::cli::gemini {
namespace {

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::uint64_t candidate_tokens(const json& model_stats) {
  const json* tokens = member(model_stats, "tokens");
  const json* candidates = tokens ? member(*tokens, "candidates") : nullptr;
  if (candidates == nullptr || !candidates->is_number_unsigned()) return 0;
  return candidates->get<std::uint64_t>();
}

std::optional<std::string> busiest_model(const json& document) {
  const json* stats = member(document, "stats");
  const json* models = stats ? member(*stats, "models") : nullptr;
  if (models == nullptr || !models->is_object() || models->empty()) return std::nullopt;
  // The object's members come in ascending byte order of their names, so taking a later
  // equal count hands ties to the name that sorts last.
  std::optional<std::string> best;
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
  if (!parsed) return CLIResult{text, std::nullopt, std::nullopt};
  const json& document = *parsed;

  CLIResult result;
  const json* response = member(document, "response");
  result.response = response != nullptr && response->is_string() ? response->get<std::string>() : text;
  if (const json* session = member(document, "session_id"); session != nullptr && session->is_string()) {
    result.session_id = session->get<std::string>();
  }
  result.model = busiest_model(document);
  return result;
}

}  // namespace ondrel::cli::gemini
