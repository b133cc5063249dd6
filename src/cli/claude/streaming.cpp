#include "cli/claude/streaming.h"

#include <algorithm>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "cli/claude/stream_json.h"
#include "cli/ticker.h"
#include "core/select.h"
#include "core/text.h"

namespace ondrel::cli::claude {
namespace asio = boost::asio;

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// What the output lines have told so far.
struct StreamState {
  std::string collected;
  std::optional<std::string> session_id;  // the last one seen
  std::optional<std::string> model;       // the first one seen
  // The first offset at which a "result" rewrote the collected text since the last message
  // handed on (npos: none did; the text only grew).
  std::size_t rewritten_from = std::string::npos;
  // Where the text that partial-message events streamed, and that no whole "assistant" line
  // has repeated yet, begins in the collected text (npos: there is none).
  std::size_t unconfirmed_from = std::string::npos;

  void replace_text(const LineText& text) {
    // The result settles the answer: nothing streamed before it waits for a repetition.
    unconfirmed_from = std::string::npos;
    const std::size_t common = text.common_prefix(collected);
    // Usually the result repeats what the deltas said: then there is nothing to copy.
    if (common == collected.size() && common == text.size()) return;
    rewritten_from = std::min(rewritten_from, common);
    collected.resize(common);
    text.append_to(collected, common);
  }

  // A new message began while text streamed for the last one was never confirmed by its whole
  // "assistant" line: that message was cut off and the tool asked again. Its text goes; what
  // the receiver was shown of it is rewritten.
  void drop_unconfirmed() {
    if (unconfirmed_from == std::string::npos) return;
    if (unconfirmed_from < collected.size()) dropped_cut_text = true;
    rewritten_from = std::min(rewritten_from, unconfirmed_from);
    collected.resize(unconfirmed_from);
    unconfirmed_from = std::string::npos;
  }

  // drop_unconfirmed took text away: an attempt of the tool broke off after some of it came.
  bool dropped_cut_text = false;

  // The tool's last word on retrying the model's service ("system" line "api_retry"), for the
  // log of a run that its own retries carried past the time limit.
  std::optional<std::string> last_retry;

  // What the last result line says when it reports a failure, for a run that then fails:
  // today's releases give their reason there and nothing on standard error.
  std::optional<std::string> result_reason;

  // What an "assistant" line's text block adds to the text the partial-message events
  // streamed: nothing when it repeats them (the usual case), the rest when it says more, the
  // whole block when nothing was streamed.
  std::optional<std::string> unstreamed_part(const LineText& block) {
    if (unconfirmed_from == std::string::npos) return block.str();
    const std::string_view streamed = std::string_view(collected).substr(unconfirmed_from);
    if (block.is_prefix_of(streamed)) {
      unconfirmed_from += block.size();
      if (unconfirmed_from >= collected.size()) unconfirmed_from = std::string::npos;
      return std::nullopt;
    }
    unconfirmed_from = std::string::npos;
    if (block.common_prefix(streamed) == streamed.size()) return block.str(streamed.size());
    // The block says something else than its pieces did: what was shown stands, and the
    // result line settles the answer.
    return std::nullopt;
  }
};

// Hands the collected text on as it grows, never waiting: whatever the receiver has not had
// yet goes as one message when the channel has room, and waits for the next offer when it has
// none. Nothing is copied for an offer that cannot be delivered.
class GrowthOutbox {
 public:
  explicit GrowthOutbox(GrowthSender& sender) : sender_(sender) {}

  void offer(StreamState& state) {
    if (!sender_.has_room()) return;
    const std::size_t kept = std::min(delivered_, state.rewritten_from);
    if (kept == state.collected.size() && kept == delivered_) return;
    if (sender_.try_send(TextGrowth{kept, state.collected.substr(kept)})) {
      delivered_ = state.collected.size();
      state.rewritten_from = std::string::npos;
    }
  }

  // At the end of the output: what grew since the last offer, offered like the others.
  asio::awaitable<void> finish(StreamState& state, std::size_t last_offered, core::Deadline) {
    if (state.collected.size() > last_offered) offer(state);
    co_return;
  }

 private:
  GrowthSender& sender_;
  std::size_t delivered_ = 0;  // length of the text the receiver has rebuilt
};

// The same for a receiver of whole texts (a chat answer on images, which the client shows as
// it comes): each message is the whole text collected so far. An offer that finds the
// channel full is dropped, and nothing is copied for it; but the last one, the whole answer,
// waits for room until the deadline, so that the client's last text is the answer.
class SnapshotOutbox {
 public:
  explicit SnapshotOutbox(TextSender& sender) : sender_(sender) {}

  void offer(StreamState& state) {
    state.rewritten_from = std::string::npos;
    shown_ = sender_.has_room() && sender_.try_send(std::string(state.collected));
  }

  asio::awaitable<void> finish(StreamState& state, std::size_t last_offered, core::Deadline deadline) {
    if (shown_ && state.collected.size() == last_offered && state.rewritten_from == std::string::npos) co_return;
    state.rewritten_from = std::string::npos;
    shown_ = true;
    auto sending = sender_.send(std::string(state.collected));
    (void)co_await core::with_deadline(std::move(sending), deadline);
  }

 private:
  TextSender& sender_;
  bool shown_ = true;  // the last offer reached the channel (none yet: nothing to show)
};

// The pieces of a partial-message line, {"type":"stream_event","event":{"type":"content_block_delta",
// "delta":{"type":"text_delta","text":…}}}: a piece of the answer as the model writes it. A new
// message ("message_start") drops what the one before streamed unconfirmed.
template <typename OnPiece>
void read_event(ClaudeLine& line, StreamState& state, OnPiece&& on_piece) {
  if (line.event_type == "message_start") state.drop_unconfirmed();
  if (line.event_type != "content_block_delta" || !line.event_delta_text) return;
  if (state.unconfirmed_from == std::string::npos) state.unconfirmed_from = state.collected.size();
  on_piece(*line.event_delta_text, /*from_delta=*/true);
}

// Takes the top-level facts of one output line (steps 1 to 3); the text pieces of
// "assistant", "content_block_delta" and partial-message ("stream_event") lines are left to
// `on_piece`, which takes them (it may move them away) and returns false to stop taking the
// pieces of this line.
// With partial messages on, an "assistant" line repeats what its events streamed: only what
// it adds beyond them is a piece.
template <typename OnPiece>
void read_line_facts(ClaudeLine& line, StreamState& state, OnPiece&& on_piece) {
  if (line.session_id) {
    // Kept where the last one was: most lines repeat it.
    if (!state.session_id) state.session_id.emplace();
    state.session_id->clear();
    line.session_id->append_to(*state.session_id);
  }
  if (line.model && !state.model) state.model = *line.model;
  // A result that reports a failure is no text of the answer: it must never reach the receiver
  // as one, only as the run's error.
  const bool failure = line.reports_error();
  if (line.result && !failure) state.replace_text(*line.result);

  if (!line.type) return;
  const std::string& type = *line.type;
  if (type == "system" && line.subtype == "api_retry") {
    state.last_retry = "retry " + line.attempt + "/" + line.max_retries + " after status " + line.error_status +
                       " (" + line.error.value_or("") + ")";
    return;
  }
  if (type == "result") {
    // A successful result's text is the answer, never a reason.
    state.result_reason = failure ? line.reason() : std::nullopt;
  }
  if (type == "assistant") {
    // The tool's own message that tells of a failed request to the model's service ("API
    // Error: …"), which its result line then reports as the failure.
    if (line.is_api_error_message) return;
    for (const LineText& block : line.text_blocks) {
      auto piece = state.unstreamed_part(block);
      if (piece && !on_piece(*piece, /*from_delta=*/false)) return;
    }
  } else if (type == "content_block_delta") {
    if (line.delta_text) on_piece(*line.delta_text, /*from_delta=*/true);
  } else if (type == "stream_event") {
    read_event(line, state, on_piece);
  }
}

std::optional<json> parse_line(const std::string& line) {
  if (line.find('{') == std::string::npos) return std::nullopt;
  auto value = core::parse_json(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One output line, read without a tree; one the reader refuses, as its tree (a line that is no
// JSON value tells nothing). False, with nothing read, for a line that is not UTF-8: a line the
// reader takes is, for it checks every byte outside the strings and the text of every string.
template <typename OnPiece>
bool read_line(const std::string& line, StreamState& state, OnPiece&& on_piece) {
  if (auto facts = read_claude_line(line)) {
    read_line_facts(*facts, state, on_piece);
    return true;
  }
  if (!core::is_valid_utf8(line)) return false;
  if (auto value = parse_line(line)) {
    ClaudeLine facts = claude_line_of(*value);
    read_line_facts(facts, state, on_piece);
  }
  return true;
}

// SIGKILL to the tool's group, then wait until it is gone; failures are ignored.
asio::awaitable<void> kill_and_reap(process::Child& child) {
  (void)child.kill();
  (void)co_await child.wait(core::deadline_after(std::chrono::seconds(5)));
}

// Whether the tool wrote nothing to standard error, once that has ended (bounded: a child of
// the tool may hold it open; then what came so far tells).
asio::awaitable<bool> stderr_is_empty(process::Child& child) {
  auto collected = co_await child.collect(core::deadline_after(std::chrono::seconds(1)));
  if (collected) co_return collected->stderr_bytes.empty();
  co_return child.stderr_so_far().empty();
}

// The run's time-out, traced with what the tool said on standard error so far and, when its
// own retries of the model's service held it, the last of them.
CLIError timed_out(const process::Child& child, std::chrono::milliseconds timeout, const StreamState& state) {
  std::string exit = "killed at the time limit";
  if (state.last_retry) exit += " during the tool's " + *state.last_retry;
  return CLIError::timeout(timeout).traced(std::move(exit), core::utf8_lossy(child.stderr_so_far()));
}

// The failure of a piece run whose shown text the tool started over.
CLIError cut_after_shown(const process::Child& child, const StreamState& state) {
  std::string exit = "killed when its answer started over";
  if (state.last_retry) exit += " at the tool's " + *state.last_retry;
  return CLIError::execution_failed(std::string(kCutAfterShownText))
      .traced(std::move(exit), core::utf8_lossy(child.stderr_so_far()));
}

// After the output ended: wait for the exit and build the answer.
asio::awaitable<RunOutcome> finish_run(process::Child& child, StreamState& state, std::chrono::milliseconds timeout,
                                       const ClaudeTimings& timings) {
  auto status = co_await child.wait(core::deadline_after(timings.exit_wait_after_output));
  if (!status) {
    if (status.error().kind == process::ProcessError::Kind::timeout) {
      co_await kill_and_reap(child);
      co_return std::unexpected(timed_out(child, timeout, state));
    }
    co_return std::unexpected(CLIError::execution_failed(status.error().message));
  }
  if (!status->success()) {
    // A tool that exits with an error code after a failed result line, and writes nothing to
    // standard error, has said why there; one ended by a signal (ours, when the receiver
    // left) has not.
    if (status->signal == 0 && state.result_reason && co_await stderr_is_empty(child)) {
      co_return std::unexpected(
          CLIError::execution_failed(std::move(*state.result_reason)).traced(status->describe(), ""));
    }
    // The text stays the exit status; the reason, on standard error, goes to the log.
    (void)co_await stderr_is_empty(child);
    std::string reason = core::utf8_lossy(child.stderr_so_far());
    if (reason.empty() && state.result_reason) reason = *state.result_reason;
    co_return std::unexpected(
        CLIError::execution_failed("CLI exited with status: " + status->describe()).traced(status->describe(), reason));
  }
  // A tool that exits with success after a result line that reports a failure has failed all
  // the same.
  if (state.result_reason) {
    co_return std::unexpected(CLIError::execution_failed(std::move(*state.result_reason))
                                  .traced(status->describe(), core::utf8_lossy(child.stderr_so_far())));
  }
  CLIResult out;
  if (!may_hold_output_members(state.collected)) {
    // What parsing would give, without a copy of what may be megabytes.
    out.response = std::move(state.collected);
    out.session_id = std::move(state.session_id);
    out.model = std::move(state.model);
    co_return out;
  }
  CLIResult parsed = parse_claude_json_output(state.collected);
  out.response = parsed.response.empty() ? std::move(state.collected) : std::move(parsed.response);
  out.session_id = parsed.session_id ? std::move(parsed.session_id) : std::move(state.session_id);
  out.model = parsed.model ? std::move(parsed.model) : std::move(state.model);
  co_return out;
}

// Reads the tool's output and offers the collected text through an Outbox on `sender` on 500
// bytes of growth, on a tick with growth, when a "result" made the text shorter, and at the
// end. The sender lives as long as the run, so the receiver sees the end as soon as it ends.
template <typename Outbox, typename Sender>
asio::awaitable<RunOutcome> snapshot_run(std::filesystem::path program, std::shared_ptr<const std::string> input_head,
                                         std::string input, std::chrono::milliseconds timeout, Sender sender,
                                         ClaudeTimings timings) {
  Outbox outbox(sender);
  const std::string_view head = input_head ? std::string_view(*input_head) : std::string_view();
  auto started = co_await start_claude(program, streamed_run_args(), head, input, timeout, timings);
  if (!started) co_return std::unexpected(std::move(started.error()));
  process::Child child = std::move(*started);
  if (!child.has_stdout()) co_return std::unexpected(CLIError::execution_failed("Failed to capture stdout"));

  const core::Deadline deadline = core::deadline_after(timeout);
  // The ticker's first tick fires at once and is taken here; the next one comes a period later.
  Ticker ticker(co_await asio::this_coro::executor, timings.snapshot_tick);
  co_await ticker.tick();
  StreamState state;
  std::size_t last_snapshot = 0;
  auto offer_snapshot = [&] {
    outbox.offer(state);
    last_snapshot = state.collected.size();
  };

  for (;;) {
    // A line already buffered is taken at once: racing the tick costs more than the line, and
    // one read brings many of them.
    auto line = child.take_line();
    if (line && std::chrono::steady_clock::now() >= deadline) {
      co_await kill_and_reap(child);
      co_return std::unexpected(timed_out(child, timeout, state));
    }
    if (!line) {
      // The read side only waits for a line: when the tick wins, a line it read stays buffered.
      auto tick_or_deadline = core::first_of(ticker.tick(), core::sleep_until(deadline));
      auto next = co_await core::first_of(child.wait_line(), std::move(tick_or_deadline));
      if (next.index() == 1) {
        const auto& timed = std::get<1>(next);
        // Both waits complete by value; one that ended by a cancellation of this run stops it
        // as the wait's exception once did.
        if (!std::visit([](bool fired) { return fired; }, timed)) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (timed.index() == 1) {
          co_await kill_and_reap(child);
          co_return std::unexpected(timed_out(child, timeout, state));
        }
        if (state.collected.size() > last_snapshot) offer_snapshot();
        continue;
      }
      auto& ready = std::get<0>(next);
      if (!ready) co_return std::unexpected(CLIError::execution_failed("stdout read error: " + ready.error()));
      line = child.take_line();
    }
    if (!line) {
      co_await outbox.finish(state, last_snapshot, deadline);
      break;
    }
    const bool read = read_line(*line, state, [&](std::string& piece, bool) {
      core::append_growing(state.collected, piece);
      return true;
    });
    if (!read) co_return std::unexpected(CLIError::execution_failed(std::string("stdout read error: ") + kNotUtf8));
    const std::size_t size = state.collected.size();
    if (size >= last_snapshot + timings.snapshot_growth || size < last_snapshot) offer_snapshot();
  }
  co_return co_await finish_run(child, state, timeout, timings);
}

asio::awaitable<RunOutcome> piece_run(std::filesystem::path program, std::string prompt,
                                      std::optional<std::string> session_id, std::chrono::milliseconds timeout,
                                      TextSender sender, ClaudeTimings timings) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose", "--allowedTools", "",
                                   "--model", "opus", std::string(kPartialMessagesFlag)};
  if (session_id) {
    args.push_back("--resume");
    args.push_back(*session_id);
  }
  auto started = co_await start_claude(program, std::move(args), prompt, timeout, timings);
  if (!started) co_return std::unexpected(std::move(started.error()));
  process::Child child = std::move(*started);
  if (!child.has_stdout()) co_return std::unexpected(CLIError::execution_failed("Failed to capture stdout"));

  const core::Deadline deadline = core::deadline_after(timeout);
  StreamState state;
  std::vector<std::pair<std::string, bool>> pieces;  // of one line; kept for the next
  for (;;) {
    // A line already read is taken at once: it would win the race against the deadline, and
    // one read brings many of them.
    auto line = child.take_line();
    if (!line) {
      auto ready = co_await core::with_deadline(child.wait_line(), deadline);
      if (!ready) {
        co_await kill_and_reap(child);
        co_return std::unexpected(timed_out(child, timeout, state));
      }
      if (!*ready) co_return std::unexpected(CLIError::execution_failed("stdout read error: " + ready->error()));
      line = child.take_line();
    }
    if (!line) break;
    // Pieces are gathered first and sent after the line is read: sending suspends, and the
    // facts of the line must not wait on a slow receiver's whim.
    pieces.clear();
    const bool read = read_line(*line, state, [&](std::string& piece, bool from_delta) {
      pieces.emplace_back(std::move(piece), from_delta);
      return true;
    });
    if (!read) co_return std::unexpected(CLIError::execution_failed(std::string("stdout read error: ") + kNotUtf8));
    if (state.dropped_cut_text) {
      // The receiver has had the pieces of an attempt that broke off, and joins whatever comes
      // next to them: no answer it could show would be the tool's. The turn ends here, named.
      co_await kill_and_reap(child);
      co_return std::unexpected(cut_after_shown(child, state));
    }
    bool stop_reading = false;
    for (auto& [piece, from_delta] : pieces) {
      core::append_growing(state.collected, piece);
      // Sent at once when there is room (what a waiting send would do first), else raced
      // against the deadline: a piece that found none is left as it was.
      auto tried = sender.try_send(std::move(piece));
      std::optional<bool> sent = tried.has_value() || tried.error() == core::SendError::closed
                                     ? std::optional<bool>(tried.has_value())
                                     : co_await core::with_deadline(sender.send(std::move(piece)), deadline);
      if (!sent) {
        // The receiver holds the channel open without reading: the run's deadline still holds.
        co_await kill_and_reap(child);
        co_return std::unexpected(timed_out(child, timeout, state));
      }
      if (!*sent) {
        (void)child.kill();
        if (from_delta) stop_reading = true;
        break;  // the rest of an assistant line's blocks is skipped
      }
    }
    if (stop_reading) break;
  }
  co_return co_await finish_run(child, state, timeout, timings);
}

}  // namespace

asio::awaitable<RunOutcome> run_claude_with_stdin_streaming(std::filesystem::path program, std::string input,
                                                            std::chrono::milliseconds timeout, GrowthSender sender,
                                                            ClaudeTimings timings) {
  co_return co_await snapshot_run<GrowthOutbox>(std::move(program), nullptr, std::move(input), timeout,
                                                std::move(sender), timings);
}

asio::awaitable<RunOutcome> run_claude_with_stdin_streaming(std::filesystem::path program,
                                                            std::shared_ptr<const std::string> input_head,
                                                            std::string input_rest, std::chrono::milliseconds timeout,
                                                            GrowthSender sender, ClaudeTimings timings) {
  co_return co_await snapshot_run<GrowthOutbox>(std::move(program), std::move(input_head), std::move(input_rest),
                                                timeout, std::move(sender), timings);
}

asio::awaitable<RunOutcome> run_claude_with_stdin_streaming(std::filesystem::path program, std::string input,
                                                            std::chrono::milliseconds timeout, TextSender sender,
                                                            ClaudeTimings timings) {
  co_return co_await snapshot_run<SnapshotOutbox>(std::move(program), nullptr, std::move(input), timeout, std::move(sender),
                                               timings);
}

asio::awaitable<RunOutcome> run_claude_chat_streaming(std::filesystem::path program, std::string prompt,
                                                      std::optional<std::string> session_id, std::chrono::milliseconds timeout,
                                                      TextSender sender, ClaudeTimings timings) {
  co_return co_await piece_run(std::move(program), std::move(prompt), std::move(session_id), timeout,
                               std::move(sender), timings);
}

}  // namespace ondrel::cli::claude
