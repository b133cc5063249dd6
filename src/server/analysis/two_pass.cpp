#include "server/analysis/two_pass.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/common/json_extract.h"
#include "core/channel.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "server/analysis/merge.h"
#include "server/analysis/partial_result.h"

// g++ 12 misreports Asio's coroutine-frame allocator as a new/delete mismatch here (the same
// false positive as in core/select.h).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ondrel::server {
namespace asio = boost::asio;

const std::vector<std::string>& journey_keys() {
  static const std::vector<std::string> keys{"journey", "flowSummary", "overallScore"};
  return keys;
}

const std::vector<std::string>& insights_keys() {
  static const std::vector<std::string> keys{"insights"};
  return keys;
}

namespace {

// A growth is scanned in slices of this much, so that a stop is heeded within one.
constexpr std::size_t kScanSlice = 256 * 1024;

// One forwarder's answer so far, rebuilt from its growths, and how much of it was scanned.
class Forwarding {
 public:
  Forwarding(jobs::JobStore& jobs, const std::string& job_id, const std::vector<std::string>& allowed_keys,
             const std::atomic<bool>* stop)
      : jobs_(jobs),
        job_id_(job_id),
        allowed_keys_(allowed_keys),
        stop_(stop),
        scanner_(allowed_keys),
        others_(std::in_place, other_keys(allowed_keys)) {}

  // Whether the caller has the whole answer: what is not yet stored is moot.
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

  // One growth into the store: only what it completed goes there, the same partial result as
  // storing everything found so far, at the cost of what grew.
  void take(cli::TextGrowth growth) {
    if (growth.kept < text_.size()) {  // the tool rewrote its answer
      scanner_.reset();
      if (others_) others_->reset();
      scanned_ = 0;
    }
    cli::apply_growth(text_, std::move(growth));
    while (scanned_ < text_.size() && !stopped()) {
      scanned_ = std::min(text_.size(), scanned_ + kScanSlice);
      const std::string_view scanned = std::string_view(text_).substr(0, scanned_);
      auto found = scanner_.scan(scanned);
      if (stopped()) return;  // the store may be busy, and this is moot now
      store(std::move(found));
      if (others_) store_empty_if_others_found(scanned);
    }
  }

 private:
  // Every member this pass does not keep.
  static std::vector<std::string> other_keys(const std::vector<std::string>& allowed_keys) {
    std::vector<std::string> others;
    for (const char* key : {"journey", "flowSummary", "overallScore", "insights"}) {
      if (std::find(allowed_keys.begin(), allowed_keys.end(), key) == allowed_keys.end()) others.emplace_back(key);
    }
    return others;
  }

  void store(PartialResultScanner::Found found) {
    if (found.restarted) {
      if (auto partial = scanner_.result()) set(std::move(*partial));
      return;
    }
    if (!found.members.empty()) set(std::move(found.members));
    if (found.new_insights.empty()) return;
    if (found.insights_begin) {
      set(json{{"insights", std::move(found.new_insights)}});
    } else {
      jobs_.extend_partial_list(job_id_, "insights", std::move(found.new_insights), allowed_keys_);
    }
  }

  // A snapshot whose salvage holds only members of the other pass still gives the job a
  // partial result, with none of them: an empty one. Looked for only until this pass has
  // stored something, after which it would change nothing.
  void store_empty_if_others_found(std::string_view scanned) {
    (void)others_->scan(scanned);
    if (!others_->result()) return;
    set(json::object());
  }

  void set(json partial) {
    jobs_.set_partial_result(job_id_, std::move(partial), allowed_keys_);
    others_.reset();
  }

  jobs::JobStore& jobs_;
  const std::string& job_id_;
  const std::vector<std::string>& allowed_keys_;
  const std::atomic<bool>* stop_;
  std::string text_;
  std::size_t scanned_ = 0;
  PartialResultScanner scanner_;
  // The other pass's members, read only until this pass has stored a partial result.
  std::optional<PartialResultScanner> others_;
};

}  // namespace

asio::awaitable<void> partial_result_forwarder(jobs::JobStore jobs, std::string job_id,
                                               cli::GrowthReceiver receiver, std::vector<std::string> allowed_keys,
                                               std::shared_ptr<const std::atomic<bool>> stop) {
  Forwarding forwarding(jobs, job_id, allowed_keys, stop.get());
  for (;;) {
    std::optional<cli::TextGrowth> growth = co_await receiver.receive();
    if (!growth || forwarding.stopped()) co_return;
    // Scanning a long answer is CPU work: on the pool, off the thread that reads the tools.
    // Meanwhile the growths that come wait in the channel and go as one.
    co_await core::on_cpu_pool([&] { forwarding.take(std::move(*growth)); });
  }
}

namespace {

// One pass; it owns its share of the adapter so the call cannot outlive it.
asio::awaitable<cli::Outcome> streaming_call(std::shared_ptr<const cli::CLIAdapter> adapter,
                                             std::vector<std::string> data_urls, std::string prompt,
                                             std::chrono::milliseconds timeout, cli::GrowthSender sender) {
  co_return co_await adapter->analyze_with_base64_streaming(std::move(data_urls), std::move(prompt), timeout,
                                                            std::move(sender));
}

[[noreturn]] void rethrow(const core::JoinError& error) {
  if (error.exception) std::rethrow_exception(error.exception);
  throw std::runtime_error(error.message);
}

json empty_insights() { return json{{"insights", json::array()}}; }

// The insights answer as JSON (`extracted`, parsed from it beforehand), or the empty list when
// the pass failed.
json insights_json(const cli::Outcome& insights, std::expected<json, std::string>&& extracted,
                   const std::string& job_id) {
  if (!insights) {
    core::log_warn("[analysis] insights call failed, degrading to [] job=" + job_id +
                   " err=" + core::escape_controls(insights.error().debug()));
    return empty_insights();
  }
  if (!extracted) {
    core::log_warn("[analysis] insights JSON parse failed, degrading to [] job=" + job_id +
                   " err=" + core::escape_controls(extracted.error()));
    return empty_insights();
  }
  return std::move(*extracted);
}

}  // namespace

asio::awaitable<ToolOutcome> run_two_pass(std::vector<std::string> images, std::string journey_prompt,
                                          std::string insights_prompt, std::shared_ptr<const cli::CLIAdapter> adapter,
                                          jobs::JobStore jobs, std::string job_id,
                                          std::chrono::milliseconds timeout) {
  std::vector<std::string> data_urls = co_await jpeg_data_urls(std::move(images));
  auto executor = co_await asio::this_coro::executor;

  auto journey_channel = core::make_channel<cli::TextGrowth>(kPartialChannelCapacity);
  auto insights_channel = core::make_channel<cli::TextGrowth>(kPartialChannelCapacity);
  // Once the answers are parsed, what the forwarders have not yet stored is moot: the job is
  // about to get its result.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto journey_forwarder = core::spawn(
      executor, partial_result_forwarder(jobs, job_id, std::move(journey_channel.second), journey_keys(), stop));
  auto insights_forwarder = core::spawn(
      executor, partial_result_forwarder(jobs, job_id, std::move(insights_channel.second), insights_keys(), stop));

  // Each sender goes into its call and is released when that call ends, closing the channel.
  auto journey_call = core::spawn(executor, streaming_call(adapter, data_urls, std::move(journey_prompt), timeout,
                                                           std::move(journey_channel.first)));
  auto insights_call = core::spawn(executor, streaming_call(adapter, std::move(data_urls), std::move(insights_prompt),
                                                            timeout, std::move(insights_channel.first)));
  auto journey = co_await journey_call.join();
  auto insights = co_await insights_call.join();
  // The answers may be megabytes each: parsed at once on the CPU pool, while the forwarders
  // finish their last pieces there. What the parses say is logged afterwards, in order.
  std::expected<json, std::string> journey_json = std::unexpected(std::string());
  std::expected<json, std::string> insights_parsed = std::unexpected(std::string());
  if (journey && *journey) {
    co_await core::on_cpu_pool_each(2, [&](std::size_t pass) {
      if (pass == 0) {
        journey_json = cli::common::extract_json((**journey).response);
      } else if (insights && *insights) {
        insights_parsed = cli::common::extract_json((**insights).response);
      }
    });
  }
  stop->store(true);
  // Merged while the forwarders finish the piece in hand. The insights' verdict is logged
  // only here, where it always was: after the journey's, and never for a call that threw.
  ToolAnswer answer;
  if (journey_json && insights) {
    json insights_value = insights_json(*insights, std::move(insights_parsed), job_id);
    co_await core::on_cpu_pool([&] {
      answer.merged = merge_journey_insights(std::move(*journey_json), std::move(insights_value));
      answer.merged_length = core::dump_size(*answer.merged);
    });
  }
  // A forwarder that failed cost only partial results; the final one does not depend on them.
  (void)co_await journey_forwarder.join();
  (void)co_await insights_forwarder.join();

  if (!journey) rethrow(journey.error());
  if (!insights) rethrow(insights.error());

  if (!*journey) {
    core::log_error("[analysis] journey call failed job=" + job_id +
                    " err=" + core::escape_controls(journey->error().debug()));
    co_return std::unexpected(std::move(journey->error()));
  }
  cli::CLIResult& journey_answer = **journey;
  if (!journey_json) {
    core::log_error("[analysis] journey JSON parse failed job=" + job_id +
                    " err=" + core::escape_controls(journey_json.error()));
    co_return std::unexpected(cli::CLIError::execution_failed(std::move(journey_json.error())));
  }
  answer.result.session_id = std::move(journey_answer.session_id);
  answer.result.model = std::move(journey_answer.model);
  co_return answer;
}

}  // namespace ondrel::server
