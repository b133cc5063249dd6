#include "server/chat/chat_stream.h"

#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/select.h"
#include "core/text.h"
#include "server/chat/chat_config.h"
#include "server/chat/texts.h"

namespace ondrel::server {

namespace asio = boost::asio;

namespace {

// The reply body: the receiving end of the line channel, counting the lines written to the
// client. Dropping it (client gone) makes the forwarder's sends fail.
class ChannelLines final : public LineStream {
 public:
  ChannelLines(cli::TextReceiver lines, std::shared_ptr<std::atomic<std::size_t>> written)
      : lines_(std::move(lines)), written_(std::move(written)) {}
  awaitable<std::optional<std::string>> next() override { co_return co_await lines_.receive(); }
  void written() override { written_->fetch_add(1); }

 private:
  cli::TextReceiver lines_;
  std::shared_ptr<std::atomic<std::size_t>> written_;
};

// Sends one line, waiting for room until `deadline` at the latest; false when the client is
// gone or the wait ran out.
awaitable<bool> send_line(cli::TextSender& lines, std::string line, core::Deadline deadline) {
  auto quick = lines.try_send(line);
  if (quick) co_return true;
  if (quick.error() == core::SendError::closed) co_return false;
  auto waiting = lines.send(std::move(line));
  auto sent = co_await core::with_deadline(std::move(waiting), deadline);
  co_return sent.value_or(false);
}

// The next chunk; none at the end of the chunks, and `gone` set (none returned) when the
// client went first, also while the tool is silent.
awaitable<std::optional<std::string>> next_chunk(cli::TextReceiver& chunks, const cli::TextSender& lines, bool& gone) {
  if (auto ready = chunks.try_receive()) co_return ready;
  auto chunk = chunks.receive();
  auto departure = lines.until_receiver_gone();
  auto first = co_await core::first_of(std::move(chunk), std::move(departure));
  if (first.index() == 1) {
    gone = true;
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

// After the client left while the tool runs: true when the tool ended its run within
// `grace`, false when it sent more first or did not end in time.
awaitable<bool> ends_without_more(cli::TextReceiver& chunks, std::chrono::milliseconds grace) {
  auto next = co_await core::with_deadline(chunks.receive(), core::deadline_after(grace));
  co_return next && !*next;
}

// Returning before the call has ended drops the chunks, which stops the tool call (its tool
// killed, its permit given back); nothing is stored then.
awaitable<void> forward_and_store(cli::TextReceiver chunks, cli::TextSender lines,
                                  core::JoinHandle<cli::Outcome> cli_task, jobs::JobStore store,
                                  std::string job_id, ChatStreamFollowing following) {
  std::size_t delta_lines = 0;
  // Whether the client saw every delta line: a client still there gets those still on the
  // way; one that left must have had each written to it.
  const auto shown_every_delta = [&] { return !lines.is_closed() || *following.written == delta_lines; };
  for (;;) {
    bool gone = false;
    auto chunk = co_await next_chunk(chunks, lines, gone);
    if (gone) {
      if (!shown_every_delta()) co_return;
      if (!co_await ends_without_more(chunks, following.finish_after_departure)) co_return;
      break;
    }
    if (!chunk) break;
    auto sent = co_await send_line(lines, delta_line(*chunk), following.deadline);
    if (!sent) co_return;
    ++delta_lines;
  }
  auto outcome = co_await cli_task.join();
  std::string closing;
  if (!outcome) {
    closing = error_line("Task join error: " + outcome.error().message);
  } else if (!*outcome) {
    closing = error_line(outcome->error().display());
  } else {
    if (!shown_every_delta()) co_return;
    const cli::CLIResult& answer = **outcome;
    if (answer.session_id) store.update_session_id(job_id, *answer.session_id);
    store.add_chat_message(job_id, "assistant", answer.response);
    closing = std::string(chat_texts::kDoneLine);
  }
  (void)co_await send_line(lines, std::move(closing), following.deadline);
}

}  // namespace

std::string delta_line(std::string_view text) {
  return core::dump(json{{"text", text}, {"type", "delta"}}) + "\n";
}

std::string error_line(std::string_view message) {
  return core::dump(json{{"message", message}, {"type", "error"}}) + "\n";
}

awaitable<cli::Outcome> chat_stream_cli_task(ChatStreamTurn turn, cli::TextSender chunks) {
  // Watched from before the sender moves into the call: once the forwarder lets go of the
  // chunks (the client is gone), nobody is left to answer, and the call is dropped.
  auto forwarder_gone = chunks.until_receiver_gone();
  auto call = turn.adapter->chat_with_images_streaming(std::move(turn.session_id), std::move(turn.context),
                                                       std::move(turn.question), std::move(turn.images),
                                                       turn.timeout, std::move(chunks));
  auto first = co_await core::first_of(std::move(call), std::move(forwarder_gone));
  turn.permit.release();
  if (first.index() == 1) co_return std::unexpected(cli::CLIError::execution_failed("the client has gone"));
  co_return std::move(std::get<0>(first));
}

awaitable<void> chat_stream_forwarder(cli::TextReceiver chunks, cli::TextSender lines,
                                      core::JoinHandle<cli::Outcome> cli_task, jobs::JobStore store,
                                      std::string job_id, ChatStreamFollowing following) {
  // Nobody joins the forwarder, so whatever escapes it is logged here.
  try {
    co_await forward_and_store(std::move(chunks), std::move(lines), std::move(cli_task), std::move(store),
                               std::move(job_id), std::move(following));
  } catch (...) {
    core::log_error("[chat] stream forwarder failed: " + core::escape_controls(core::current_exception_text()));
  }
}

std::unique_ptr<LineStream> start_chat_stream(const asio::any_io_executor& executor, ChatStreamTurn turn,
                                              jobs::JobStore store, std::string job_id) {
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  ChatStreamFollowing following{written, core::deadline_after(turn.timeout), turn.finish_after_departure};
  auto [chunk_tx, chunk_rx] = core::make_channel<std::string>(kChatChannelCapacity);
  auto [line_tx, line_rx] = core::make_channel<std::string>(kChatChannelCapacity);
  auto cli_task = core::spawn(executor, chat_stream_cli_task(std::move(turn), std::move(chunk_tx)));
  (void)core::spawn(executor,
                    chat_stream_forwarder(std::move(chunk_rx), std::move(line_tx), std::move(cli_task),
                                          std::move(store), std::move(job_id), std::move(following)));
  return std::make_unique<ChannelLines>(std::move(line_rx), std::move(written));
}

}  // namespace ondrel::server
