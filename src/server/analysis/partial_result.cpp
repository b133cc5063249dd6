/*
 * Pulls the finished parts of an analysis answer out of its text while that text is still growing.
 * Each scan call first settles where the answer starts, then moves one scan per wanted key forward
 * from that offset and hands back what this call found. The scans keep their values between calls,
 * so the result can be built at any point from everything found so far. A one-shot helper runs the
 * same path once over a whole text.
 */
#include "server/analysis/partial_result.h"

#include <algorithm>
#include <utility>

namespace ondrel::server {

// The pieces read from one region of the answer, all from the same offset.
struct PartialResultScanner::Pieces {
  explicit Pieces(std::size_t from)
      : journey("\"journey\"", from),
        flow_summary("\"flowSummary\"", from),
        score("\"overallScore\"", from),
        insights("\"insights\"", from) {}
  cli::common::ObjectFieldScan journey;
  cli::common::ObjectFieldScan flow_summary;
  cli::common::NumberFieldScan score;
  cli::common::ObjectListFieldScan insights;
};

PartialResultScanner::PartialResultScanner() = default;
// A name in `keys` other than these four is ignored, and an empty list wants nothing, so no value
// is ever found.
PartialResultScanner::PartialResultScanner(const std::vector<std::string>& keys) {
  const auto has = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  wanted_ = Wanted{has("journey"), has("flowSummary"), has("overallScore"), has("insights")};
}
PartialResultScanner::PartialResultScanner(PartialResultScanner&&) noexcept = default;
PartialResultScanner& PartialResultScanner::operator=(PartialResultScanner&&) noexcept = default;
// Defaulted here, where Pieces is complete, because destroying the owned pieces needs its full
// definition.
PartialResultScanner::~PartialResultScanner() = default;

void PartialResultScanner::reset() {
  // The assignment below overwrites every member, so the wanted keys are carried across it.
  const Wanted wanted = wanted_;
  *this = PartialResultScanner();
  wanted_ = wanted;
  restart_pending_ = true;
}

PartialResultScanner::Found PartialResultScanner::scan(std::string_view text) {
  Found found;
  // Reported once after a reset, even when this text has no start yet.
  found.restarted = std::exchange(restart_pending_, false);
  const auto start = start_.advance(text);
  if (!start) return found;
  // A fenced start replaces an unfenced one, never the reverse: pieces begun unfenced at offset 0
  // are dropped for a fence found at 120, and the call counts as a restart.
  if (!pieces_ || (start->fenced && !pieces_fenced_)) {
    found.restarted = found.restarted || pieces_ != nullptr;
    pieces_ = std::make_unique<Pieces>(start->offset);
    pieces_fenced_ = start->fenced;
  }
  if (wanted_.journey) {
    if (auto journey = pieces_->journey.advance(text)) found.members["journey"] = std::move(*journey);
  }
  if (wanted_.flow_summary) {
    if (auto summary = pieces_->flow_summary.advance(text)) found.members["flowSummary"] = std::move(*summary);
  }
  if (wanted_.score) {
    if (auto score = pieces_->score.advance(text)) found.members["overallScore"] = std::move(*score);
  }
  // Taken before the advance, so it is true on the call that finds the first insight.
  found.insights_begin = pieces_->insights.elements().empty();
  if (wanted_.insights) pieces_->insights.advance(text, found.new_insights);
  // A restart hands over no increments; the values stay in the pieces, where result() reads them.
  if (found.restarted) {
    found.members = json::object();
    found.new_insights.clear();
  }
  return found;
}

std::optional<json> PartialResultScanner::result(std::string_view text) const {
  // Also guards the dereferences below, as there are no pieces before a start is found.
  if (!found_any()) return std::nullopt;
  json result = json::object();
  if (const auto& journey = pieces_->journey.value()) result["journey"] = *journey;
  if (const auto& summary = pieces_->flow_summary.value()) result["flowSummary"] = *summary;
  if (const auto& score = pieces_->score.value()) result["overallScore"] = *score;
  if (!pieces_->insights.elements().empty()) result["insights"] = pieces_->insights.list(text);
  return result;
}

bool PartialResultScanner::found_any() const {
  return pieces_ && (pieces_->journey.value() || pieces_->flow_summary.value() || pieces_->score.value() ||
                     !pieces_->insights.elements().empty());
}

std::optional<json> try_extract_partial_result(std::string_view text) {
  PartialResultScanner scanner;
  scanner.scan(text);
  return scanner.result(text);
}

}  // namespace ondrel::server
