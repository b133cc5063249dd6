#pragma once
// Getting JSON out of free tool output. The tools may wrap the JSON the prompt asks for in a
// Markdown fence, or surround it with remarks. `extract_json` reads a finished answer;
// `try_extract_partial_result` salvages the complete pieces of an analysis answer that is
// still streaming. All offsets are byte offsets; every scan is linear in the text's length.
// The functions are stateless and thread-safe.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrel::cli::common {

// The one JSON value of the answer: inside a "```json" fence, else a plain "```" fence (its tag
// line skipped), else from the first "{" to the last "}". Errors: "No JSON found in output"
// or "JSON parse error: <problem> at line L column C".
std::expected<json, std::string> extract_json(std::string_view text);

// The complete "journey" and "flowSummary" objects, a finished "overallScore" and every
// complete element of "insights" found so far; absent when none is. Never fails; a malformed
// insights element is skipped with a warning in the log. One PartialResultScanner pass.
std::optional<json> try_extract_partial_result(std::string_view text);

// try_extract_partial_result for an answer that grows: each scan reads only what was added
// since the last one (and what an unfinished piece left open), so scanning every snapshot of
// a growing answer costs one pass over it in all. After each scan, result() is exactly what
// try_extract_partial_result gives for the text scanned. Not thread-safe.
class PartialResultScanner {
 public:
  // What one scan found beyond the scans before it.
  struct Found {
    // The region the pieces are read from moved (a "```json" fence appeared) or the scanner
    // was reset: what was found before no longer counts, and result() is to be taken whole.
    bool restarted = false;
    json members = json::object();  // "journey", "flowSummary", "overallScore" found now
    json::array_t new_insights;     // insights elements completed now, in order
    // `new_insights` begin the list: they replace a list stored from before a restart
    // instead of lengthening it.
    bool insights_begin = false;
  };

  // Reads every piece; or only those of `keys` ("journey", "flowSummary", "overallScore",
  // "insights"): a receiver that keeps only some need not parse the others.
  PartialResultScanner();
  explicit PartialResultScanner(const std::vector<std::string>& keys);
  PartialResultScanner(PartialResultScanner&&) noexcept;
  PartialResultScanner& operator=(PartialResultScanner&&) noexcept;
  ~PartialResultScanner();

  // `text` is the whole answer so far: the text of the last scan with more appended, or any
  // text after reset().
  Found scan(std::string_view text);
  // Starts over (the answer was rewritten); the next scan reports `restarted`.
  void reset();
  std::optional<json> result() const;

 private:
  struct Pieces;
  struct Wanted {
    bool journey = true, flow_summary = true, score = true, insights = true;
  };
  Wanted wanted_;
  std::unique_ptr<Pieces> pieces_;
  std::size_t fence_from_ = 0;  // where the search for "```json" goes on
  std::size_t brace_from_ = 0;  // where the search for the first "{" goes on
  bool fenced_ = false;
  bool restart_pending_ = false;
};

// Offset of the first `quoted_key` (key with its quotes) followed, after white space, by ":".
std::optional<std::size_t> find_key(std::string_view text, std::string_view quoted_key);

// Offset of the "}" that closes the object `text` starts with (string-aware).
std::optional<std::size_t> find_matching_brace(std::string_view text);

// The complete object starting at the first "{" after `quoted_key`, if it parses.
std::optional<json> extract_object_field(std::string_view text, std::string_view quoted_key);

}  // namespace ondrel::cli::common
