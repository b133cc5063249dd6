/*
 * Finds JSON inside the free text of a tool's answer, either in a finished text or while the text
 * is still growing. The first group of functions looks at the whole text once. The advance methods
 * instead remember offsets and go on from there, so a caller must pass the same text with more
 * appended, never a trimmed or changed one. The field scans first wait for KeySearch to settle on
 * a key, then look for the value behind it; the object and list scans leave the closing brace to
 * BraceMatch.
 */
#include "cli/common/json_extract.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace ondrel::cli::common {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTaggedFence = "```json";

// White space between array elements: tab, line feed, form feed, carriage return, space.
bool is_element_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim(std::string_view s) { return core::trim_unicode_whitespace(s); }

// The fenced region that starts at `start`: up to the next fence mark, or absent.
std::optional<std::string_view> fenced_until_close(std::string_view text, std::size_t start) {
  const auto close = text.find(kFence, start);
  if (close == std::string_view::npos) return std::nullopt;
  return trim(text.substr(start, close - start));
}

// A run of digits and points as a value. None when it does not parse.
std::optional<json> number_value(std::string_view run) {
  if (run.empty()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Only digits and one point: too large is infinite (JSON null), too small is zero.
    const bool huge = run.find_first_of("123456789") < run.find('.');
    if (!huge) return json(0.0);
    return json(nullptr);
  }
  // The whole run must be used up: "1.2.3" stops at the second point and gives nothing.
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  if (!std::isfinite(value)) return json(nullptr);
  return json(value);
}

// Whether the character at `at` is all there: a scan that stopped in front of it (the end of
// a white-space run) cannot change its mind when more text comes.
bool settled_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length of the UTF-8 character. A text ending in 0xC2 is not settled,
  // because 0xA0 may follow and make it a no-break space, which is white space.
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return at + length <= text.size();
}

}  // namespace

// Tries a tagged fence, then any fence, then the span from the first "{" to the last "}"; a fence
// that is never closed falls through to the next way. The result is a view into the caller's text
// and must not outlive it.
std::optional<std::string_view> json_text(std::string_view text) {
  if (const auto tagged = text.find(kTaggedFence); tagged != std::string_view::npos) {
    if (auto inside = fenced_until_close(text, tagged + kTaggedFence.size())) return inside;
  }
  if (const auto fence = text.find(kFence); fence != std::string_view::npos) {
    const auto after = fence + kFence.size();
    const auto newline = text.find('\n', after);
    // The rest of the opening line is skipped as a language tag; with no newline the content
    // starts right behind the mark.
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

std::expected<json, std::string> extract_json(std::string_view text) {
  const auto candidate = json_text(text);
  if (!candidate) return std::unexpected(std::string("No JSON found in output"));
  auto parsed = core::parse_tool_answer(*candidate);
  if (!parsed) return std::unexpected("JSON parse error: " + parsed.error());
  return std::move(*parsed);
}

std::optional<std::size_t> find_key(std::string_view text, std::string_view quoted_key) {
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(quoted_key, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = core::skip_unicode_whitespace(text, at + quoted_key.size());
    // The colon tells a key from an equal text value: in {"a": "score", "score": 5} the first
    // "score" is followed by a comma and passed over.
    if (after < text.size() && text[after] == ':') return at;
    from = at + quoted_key.size();
  }
}

std::optional<std::size_t> find_matching_brace(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  // The matcher must start on the opening brace, which brings its depth to 1. For {"a":"}"} the
  // result is 8, as the brace at 6 lies inside a string.
  return BraceMatch(0).advance(text);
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

std::optional<JsonStartSearch::Start> JsonStartSearch::advance(std::string_view text) {
  // A fenced start is final, but a brace start is provisional: a later call may return a fenced
  // one instead, so a caller must be ready for the start to move.
  if (start_ && start_->fenced) return start_;
  // A tagged fence anywhere wins over the first brace, once it appears.
  const auto tagged = text.find(kTaggedFence, fence_from_);
  if (tagged != std::string_view::npos) {
    start_ = Start{tagged + kTaggedFence.size(), true};
    return start_;
  }
  // Keeps back one character less than the mark's length, so that a mark cut between two calls is
  // still found. With 10 characters and a mark of 7, the next search starts at 4.
  if (text.size() >= kTaggedFence.size()) fence_from_ = text.size() - kTaggedFence.size() + 1;
  if (!start_) {
    const auto open = text.find('{', brace_from_);
    if (open == std::string_view::npos) {
      brace_from_ = text.size();
      return std::nullopt;
    }
    start_ = Start{open, false};
  }
  return start_;
}

std::optional<std::size_t> KeySearch::advance(std::string_view text) {
  while (!found_) {
    const auto at = text.find(key_, from_);
    if (at == std::string_view::npos) {
      // A key cut at the end is found from here once the rest of it comes.
      if (text.size() >= key_.size()) from_ = std::max(from_, text.size() - key_.size() + 1);
      return std::nullopt;
    }
    const std::size_t after = core::skip_unicode_whitespace(text, at + key_.size());
    if (after < text.size() && text[after] == ':') {
      found_ = at;
    } else if (!settled_at(text, after)) {
      from_ = at;  // the white space may go on, and a colon may follow
      return std::nullopt;
    } else {
      // A complete character other than a colon follows, so this was a value and the search goes
      // on behind it.
      from_ = at + key_.size();
    }
  }
  return found_;
}

std::optional<std::size_t> BraceMatch::advance(std::string_view text) {
  for (; next_ < text.size(); ++next_) {
    // Going byte by byte is sound in UTF-8, where no byte of a longer character equals a brace,
    // quote or backslash.
    const char c = text[next_];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '{') {
      ++depth_;
    } else if (c == '}') {
      // The position is not moved past the closing brace, so another call gives the same index
      // again.
      if (depth_ == 1) return next_;
      --depth_;
    } else if (c == '"') {
      in_string_ = true;
    }
  }
  return std::nullopt;
}

std::optional<json> ObjectFieldScan::advance(std::string_view text) {
  if (done_) return std::nullopt;
  const auto key = key_.advance(text);
  if (!key) return std::nullopt;
  if (!match_) {
    const auto open = text.find('{', std::max(open_from_, *key + key_.key_size()));
    if (open == std::string_view::npos) {
      open_from_ = text.size();
      return std::nullopt;
    }
    open_ = open;
    match_.emplace(open);
  }
  const auto close = match_->advance(text);
  if (!close) return std::nullopt;
  // Set before parsing, so a malformed object is not tried again and a good one is returned just
  // once; value_ keeps a copy for later.
  done_ = true;
  auto parsed = core::parse_json(text.substr(open_, *close - open_ + 1));
  if (!parsed) return std::nullopt;
  value_ = *parsed;
  return std::move(*parsed);
}

std::optional<json> NumberFieldScan::advance(std::string_view text) {
  if (done_) return std::nullopt;
  const auto key = key_.advance(text);
  if (!key) return std::nullopt;
  if (!start_) {
    // The key is followed by white space and its colon, all there.
    const std::size_t colon = text.find(':', *key + key_.key_size());
    const std::size_t start = core::skip_unicode_whitespace(text, colon + 1);
    if (!settled_at(text, start)) return std::nullopt;
    start_ = end_ = start;
  }
  while (end_ < text.size() && ((text[end_] >= '0' && text[end_] <= '9') || text[end_] == '.')) ++end_;
  // A number touching the end may still grow: after "score": 8 the next piece may bring "5,",
  // making it 85. So nothing is reported until some other character follows.
  if (end_ >= text.size()) return std::nullopt;
  done_ = true;
  value_ = number_value(text.substr(*start_, end_ - *start_));
  return value_;
}

// Appends to found just the elements completed since the last call. An element still open keeps
// its matcher and cursor: with [{"a":1}, {"b" the first object is delivered and the second waits
// for more text.
void ObjectListFieldScan::advance(std::string_view text, json::array_t& found) {
  if (done_) return;
  const auto key = key_.advance(text);
  if (!key) return;
  if (!bracket_) {
    const auto bracket = text.find('[', std::max(bracket_from_, *key + key_.key_size()));
    if (bracket == std::string_view::npos) {
      bracket_from_ = text.size();
      return;
    }
    bracket_ = bracket;
    cursor_ = bracket + 1;
  }
  while (cursor_ < text.size()) {
    if (!element_) {
      const char c = text[cursor_];
      // Commas are passed over like white space, so a doubled or missing one does not end the
      // list.
      if (is_element_space(c) || c == ',') {
        ++cursor_;
        continue;
      }
      // Anything else, the closing "]" included, ends the list for good.
      if (c != '{') {
        done_ = true;
        return;
      }
      element_.emplace(cursor_);
    }
    const auto close = element_->advance(text);
    if (!close) return;
    if (auto element = core::parse_json(text.substr(cursor_, *close - cursor_ + 1))) {
      elements_.push_back(Span{cursor_, *close - cursor_ + 1});
      found.push_back(std::move(*element));
    } else {
      core::log_warn("[partial-array] skipping malformed element near cursor " +
                     std::to_string(cursor_ - (*bracket_ + 1)));
    }
    // Malformed elements are stepped over too, so one bad object does not hold up those behind it.
    cursor_ = *close + 1;
    element_.reset();
  }
}

json::array_t ObjectListFieldScan::list(std::string_view text) const {
  json::array_t list;
  list.reserve(elements_.size());
  // Spans are stored instead of values, so the elements are parsed anew here; the text must still
  // hold them at the same offsets.
  for (const Span& span : elements_) {
    if (auto element = core::parse_json(text.substr(span.offset, span.size))) list.push_back(std::move(*element));
  }
  return list;
}

}  // namespace ondrel::cli::common
