#pragma once
// The analysis result as it streams: the complete pieces of its members "journey" and
// "flowSummary" (objects), "overallScore" (a number) and "insights" (a list of objects),
// salvaged from a tool's answer that is still growing. The pieces are read from where the
// answer's JSON begins (cli/common/json_extract.h). Stateless functions are thread-safe; a
// scanner is not.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/json_extract.h"
#include "core/json.h"

namespace ondrel::server {

// The complete "journey" and "flowSummary" objects, a finished "overallScore" and every
// complete element of "insights" found so far; absent when none is. Never fails; a malformed
// insights element is skipped with a warning in the log. One PartialResultScanner pass.
std::optional<json> try_extract_partial_result(std::string_view text);

// try_extract_partial_result for an answer that grows: each scan reads only what was added
// since the last one (and what an unfinished piece left open), so scanning every snapshot of
// a growing answer costs one pass over it in all. After each scan, result(text) is exactly
// what try_extract_partial_result gives for the text scanned. The insights found are not kept
// as values (a long answer holds tens of thousands): only where they lie in the text.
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
  // `text` is that of the last scan: the insights are read from it again.
  std::optional<json> result(std::string_view text) const;
  // Whether result(text) would hold anything, without reading it.
  bool found_any() const;

 private:
  struct Pieces;
  struct Wanted {
    bool journey = true, flow_summary = true, score = true, insights = true;
  };
  Wanted wanted_;
  cli::common::JsonStartSearch start_;
  std::unique_ptr<Pieces> pieces_;
  bool pieces_fenced_ = false;  // the pieces are read from after a fence
  bool restart_pending_ = false;
};

}  // namespace ondrel::server
