#include "server/analysis/passes.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/common/json_extract.h"
#include "cli/common/temp_images.h"
#include "core/channel.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "prompt/prompts.h"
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
      store(std::move(found), scanned);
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

  void store(PartialResultScanner::Found found, std::string_view scanned) {
    if (found.restarted) {
      if (auto partial = scanner_.result(scanned)) set(std::move(*partial));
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
    if (!others_->found_any()) return;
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

// A pass's call as it ended: its outcome, or what it threw; and, for the journey's answer, the
// JSON in it. The insights' answer stays the outcome's text: it is merged straight off it.
struct PassEnd {
  std::optional<cli::Outcome> outcome;  // absent when the call threw
  std::exception_ptr fault;
  std::expected<json, std::string> parsed = std::unexpected(std::string());
};

// What a pass does with its answer once the call has ended.
enum class Answer { parse, keep_text };

// One pass: its streaming call, and the forwarder that salvages the call's snapshots into the
// job's partial result meanwhile (a task of its own, so that the tool is read while a snapshot
// is scanned). The sender goes into the call and is released when the call ends, closing the
// channel.
class Pass {
 public:
  Pass(const asio::any_io_executor& executor, const Analysis& analysis, const std::vector<std::string>& keys,
       std::shared_ptr<const std::atomic<bool>> stop, Answer use)
      : use_(use),
        channel_(core::make_channel<cli::TextGrowth>(kPartialChannelCapacity)),
        forwarder_(core::spawn(executor, partial_result_forwarder(analysis.jobs, analysis.job_id,
                                                                  std::move(channel_.second), keys, std::move(stop)))) {}

  // The call, then (to be parsed) its answer parsed on the CPU pool (it may be megabytes) while
  // the forwarder finishes its last pieces there. Never throws: what the call threw is in the end.
  asio::awaitable<PassEnd> answer(const ToolCall& call, cli::SharedImages images, std::string prompt) {
    PassEnd end;
    try {
      const auto started = std::chrono::steady_clock::now();
      end.outcome = co_await call.adapter->analyze_prepared_streaming(std::move(images), std::move(prompt),
                                                                      call.timeout, std::move(channel_.first));
      if (!*end.outcome) {
        cli::log_failed_run(call.adapter->name(), "analysis pass", end.outcome->error(),
                            std::chrono::steady_clock::now() - started);
      }
      if (*end.outcome && use_ == Answer::parse) {
        co_await core::on_cpu_pool([&] {
          std::string& response = (**end.outcome).response;
          end.parsed = cli::common::extract_json(response);
          // Only its value counts from here on; a long answer's text need not wait for the merge.
          std::string().swap(response);
        });
      }
    } catch (...) {
      end.outcome.reset();
      end.fault = std::current_exception();
    }
    co_return end;
  }

  // A forwarder that failed cost only partial results; the final one does not depend on them.
  asio::awaitable<void> finish() { (void)co_await forwarder_.join(); }

 private:
  Answer use_;
  std::pair<cli::GrowthSender, cli::GrowthReceiver> channel_;
  core::JoinHandle<void> forwarder_;
};

// The end of a pass run as a task of its own; answer() throws nothing, but the task could
// still fail to start.
asio::awaitable<PassEnd> joined(core::JoinHandle<PassEnd>& task) {
  auto end = co_await task.join();
  if (end) co_return std::move(*end);
  PassEnd failed;
  failed.fault = end.error().exception ? end.error().exception
                                       : std::make_exception_ptr(std::runtime_error(end.error().message));
  co_return failed;
}

// The merged result's text, with no insights when the insights pass failed or answered no JSON.
std::string merged_result(json journey, PassEnd& insights, const std::string& job_id) {
  if (!*insights.outcome) {
    core::log_warn("[analysis] insights call failed, degrading to [] job=" + job_id +
                   " err=" + core::escape_controls(insights.outcome->error().debug()));
  } else {
    std::string& response = (**insights.outcome).response;
    auto merged = merge_journey_insights_text(journey, response);
    std::string().swap(response);  // the merged text holds what counts of it
    if (merged) return std::move(*merged);
    core::log_warn("[analysis] insights JSON parse failed, degrading to [] job=" + job_id +
                   " err=" + core::escape_controls(merged.error()));
  }
  return core::dump(merge_journey_insights(std::move(journey), json{{"insights", json::array()}}));
}

}  // namespace

asio::awaitable<ToolOutcome> run_two_pass(ToolCall call, PassPrompts prompts, const Analysis& analysis) {
  // Both calls hand the tool the same screenshots: made ready once, shared by both.
  cli::SharedImages images = co_await core::on_cpu_pool([&] { return call.adapter->prepare_streaming_images(call.images); });
  call.images = {};
  auto executor = co_await asio::this_coro::executor;

  // Once both answers are parsed, what the forwarders have not yet stored is moot: the job is
  // about to get its result.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Pass journey_pass(executor, analysis, journey_keys(), stop, Answer::parse);
  Pass insights_pass(executor, analysis, insights_keys(), stop, Answer::keep_text);
  auto insights_call = core::spawn(executor, insights_pass.answer(call, images, std::move(prompts.insights)));
  PassEnd journey = co_await journey_pass.answer(call, std::move(images), std::move(prompts.journey));
  PassEnd insights = co_await joined(insights_call);
  stop->store(true);

  // The forwarders end within the piece in hand, and their copies of the answers go before
  // the merged value is made. The insights' verdict is logged only here, where it always was:
  // after the journey's, and never for a call that threw.
  co_await journey_pass.finish();
  co_await insights_pass.finish();
  ToolAnswer answer;
  const bool journey_parsed = journey.outcome && *journey.outcome && journey.parsed;
  if (journey_parsed && insights.outcome) {
    co_await core::on_cpu_pool(
        [&] { answer.merged = merged_result(std::move(*journey.parsed), insights, analysis.job_id); });
  }

  if (journey.fault) std::rethrow_exception(journey.fault);
  if (insights.fault) std::rethrow_exception(insights.fault);

  if (!*journey.outcome) {
    core::log_error("[analysis] journey call failed job=" + analysis.job_id +
                    " err=" + core::escape_controls(journey.outcome->error().debug()));
    co_return std::unexpected(std::move(journey.outcome->error()));
  }
  if (!journey.parsed) {
    core::log_error("[analysis] journey JSON parse failed job=" + analysis.job_id +
                    " err=" + core::escape_controls(journey.parsed.error()));
    co_return std::unexpected(cli::CLIError::execution_failed(std::move(journey.parsed.error())));
  }
  cli::CLIResult& journey_answer = **journey.outcome;
  answer.result.session_id = std::move(journey_answer.session_id);
  answer.result.model = std::move(journey_answer.model);
  co_return answer;
}

namespace {

using SavedImages = std::expected<std::vector<std::filesystem::path>, jobs::JobError>;

// Writes every image as the bytes the tool reads (a data URL would only be decoded again),
// all at once on the CPU pool; the error is that of the first image, in order, not written.
asio::awaitable<SavedImages> save_images(cli::common::TempImageManager& folder, const std::vector<std::string>& images) {
  std::vector<std::expected<std::filesystem::path, std::string>> saved(images.size());
  co_await core::on_cpu_pool_each(images.size(), [&](std::size_t i) { saved[i] = folder.save_jpeg(images[i], i); });
  std::vector<std::filesystem::path> paths;
  paths.reserve(images.size());
  for (auto& path : saved) {
    if (!path) co_return std::unexpected(jobs::JobError{std::string(jobs::error_kind::image_error), path.error()});
    paths.push_back(std::move(*path));
  }
  co_return paths;
}

}  // namespace

asio::awaitable<std::expected<ToolOutcome, jobs::JobError>> run_single_pass(ToolCall call,
                                                                             std::shared_ptr<const json> data,
                                                                             std::optional<std::string> lang) {
  auto folder = cli::common::TempImageManager::create();
  if (!folder) co_return std::unexpected(jobs::JobError{std::string(jobs::error_kind::io_error), folder.error()});

  SavedImages paths = co_await save_images(*folder, call.images);
  if (!paths) {
    folder->cleanup();
    co_return std::unexpected(std::move(paths.error()));
  }
  call.images = {};  // the files hold them now; no need to keep a second copy through the tool run

  std::optional<std::string_view> lang_view;
  if (lang) lang_view = *lang;
  std::string prompt = prompt::build_prompt(*data, lang_view).text;
  const auto started = std::chrono::steady_clock::now();
  cli::Outcome outcome = co_await call.adapter->analyze(std::move(*paths), std::move(prompt), call.timeout);
  folder->cleanup();
  if (!outcome) {
    cli::log_failed_run(call.adapter->name(), "analysis pass", outcome.error(), std::chrono::steady_clock::now() - started);
    co_return ToolOutcome(std::unexpected(std::move(outcome.error())));
  }
  co_return ToolOutcome(ToolAnswer{std::move(*outcome), std::nullopt});
}

}  // namespace ondrel::server
