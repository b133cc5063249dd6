#include "cli/common/json_extract.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/text.h"

namespace ondrel::cli::common {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTaggedFence = "```json";

// White space between insights elements: tab, line feed, form feed, carriage return, space.
bool is_element_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim(std::string_view s) { return core::trim_unicode_whitespace(s); }

// The fenced region that starts at `start`: up to the next fence mark, or absent.
std::optional<std::string_view> fenced_until_close(std::string_view text, std::size_t start) {
  const auto close = text.find(kFence, start);
  if (close == std::string_view::npos) return std::nullopt;
  return trim(text.substr(start, close - start));
}

std::optional<std::string_view> json_candidate(std::string_view text) {
  if (const auto tagged = text.find(kTaggedFence); tagged != std::string_view::npos) {
    if (auto inside = fenced_until_close(text, tagged + kTaggedFence.size())) return inside;
  }
  if (const auto fence = text.find(kFence); fence != std::string_view::npos) {
    const auto after = fence + kFence.size();
    const auto newline = text.find('\n', after);
    const auto start = newline == std::string_view::npos ? after : newline + 1;
    if (auto inside = fenced_until_close(text, start)) return inside;
  }
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return text.substr(open, close - open + 1);
  }
  return std::nullopt;
}

// A finished score: the run of digits and points after the key's colon, taken only when
// something follows it (a run at the very end may still be growing).
std::optional<json> salvage_score(std::string_view work) {
  const auto key = find_key(work, "\"overallScore\"");
  if (!key) return std::nullopt;
  const auto colon = work.find(':', *key + 14);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t start = core::skip_unicode_whitespace(work, colon + 1);
  std::size_t end = start;
  while (end < work.size() && ((work[end] >= '0' && work[end] <= '9') || work[end] == '.')) ++end;
  if (end >= work.size()) return std::nullopt;
  const std::string_view run = work.substr(start, end - start);
  if (run.empty()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Only digits and one point: too large is infinite (JSON null), too small is zero.
    const bool huge = run.find_first_of("123456789") < run.find('.');
    if (!huge) return json(0.0);
    return json(nullptr);
  }
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  if (!std::isfinite(value)) return json(nullptr);
  return json(value);
}

std::optional<json> salvage_insights(std::string_view work) {
  const auto key = find_key(work, "\"insights\"");
  if (!key) return std::nullopt;
  const auto bracket = work.find('[', *key + 10);
  if (bracket == std::string_view::npos) return std::nullopt;
  const std::string_view rest = work.substr(bracket + 1);

  json list = json::array();
  std::size_t cursor = 0;
  while (cursor < rest.size()) {
    const char c = rest[cursor];
    if (is_element_space(c) || c == ',') {
      ++cursor;
      continue;
    }
    if (c != '{') break;
    const std::string_view element_text = rest.substr(cursor);
    const auto close = find_matching_brace(element_text);
    if (!close) break;
    if (auto element = core::parse_json(element_text.substr(0, *close + 1))) {
      list.push_back(std::move(*element));
    } else {
      core::log_warn("[partial-array] skipping malformed element near cursor " + std::to_string(cursor));
    }
    cursor += *close + 1;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

std::expected<json, std::string> extract_json(std::string_view text) {
  const auto candidate = json_candidate(text);
  if (!candidate) return std::unexpected(std::string("No JSON found in output"));
  auto parsed = core::parse_json(*candidate);
  if (!parsed) return std::unexpected("JSON parse error: " + parsed.error());
  return std::move(*parsed);
}

std::optional<std::size_t> find_key(std::string_view text, std::string_view quoted_key) {
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(quoted_key, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = core::skip_unicode_whitespace(text, at + quoted_key.size());
    if (after < text.size() && text[after] == ':') return at;
    from = at + quoted_key.size();
  }
}

std::optional<std::size_t> find_matching_brace(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return i;
      --depth;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return std::nullopt;
}

std::optional<json> extract_object_field(std::string_view text, std::string_view quoted_key) {
  const auto key = find_key(text, quoted_key);
  if (!key) return std::nullopt;
  const auto open = text.find('{', *key + quoted_key.size());
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view object_text = text.substr(open);
  const auto close = find_matching_brace(object_text);
  if (!close) return std::nullopt;
  auto parsed = core::parse_json(object_text.substr(0, *close + 1));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<json> try_extract_partial_result(std::string_view text) {
  std::string_view work;
  if (const auto tagged = text.find(kTaggedFence); tagged != std::string_view::npos) {
    work = text.substr(tagged + kTaggedFence.size());
  } else if (const auto open = text.find('{'); open != std::string_view::npos) {
    work = text.substr(open);
  } else {
    return std::nullopt;
  }

  json result = json::object();
  if (auto journey = extract_object_field(work, "\"journey\"")) result["journey"] = std::move(*journey);
  if (auto summary = extract_object_field(work, "\"flowSummary\"")) result["flowSummary"] = std::move(*summary);
  if (auto score = salvage_score(work)) result["overallScore"] = std::move(*score);
  if (auto insights = salvage_insights(work)) result["insights"] = std::move(*insights);
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace ondrel::cli::common
