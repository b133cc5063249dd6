#include "server/chat/chat_stream.h"

#include <utility>

#include <boost/asio/strand.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/select.h"
#include "core/text.h"
#include "server/chat/chat_config.h"
#include "server/chat/texts.h"

namespace ondrel::server {

namespace asio = boost::asio;

namespace {

// The reply body: the receiving end of the line channel. Dropping it (client gone) makes the
// forwarder's sends fail.
class ChannelLines final : public LineStream {
 public:
  explicit ChannelLines(cli::TextReceiver lines) : lines_(std::move(lines)) {}
  awaitable<std::optional<std::string>> next() override { co_return co_await lines_.receive(); }

 private:
  cli::TextReceiver lines_;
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

// Request handlers run on their connection's strand; the turn's tasks get strands of their own
// on the executor beneath it, so they never wait on the connection.
asio::any_io_executor task_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

awaitable<void> forward_and_store(cli::TextReceiver chunks, cli::TextSender lines,
                                  core::JoinHandle<cli::Outcome> cli_task, jobs::JobStore store,
                                  std::string job_id, core::Deadline deadline) {
  for (;;) {
    auto chunk = co_await chunks.receive();
    if (!chunk) break;
    auto sent = co_await send_line(lines, delta_line(*chunk), deadline);
    if (!sent) {
      // Client gone: the tool's later sends fail, and the task runs on to the end of its call
      // (giving its permit back then) without anyone waiting for it.
      chunks.close();
      co_return;
    }
  }
  auto outcome = co_await cli_task.join();
  std::string closing;
  if (!outcome) {
    closing = error_line("Task join error: " + outcome.error().message);
  } else if (!*outcome) {
    closing = error_line(outcome->error().display());
  } else {
    // The body can be gone without a failed send (the client left after the last delta);
    // nothing more is stored for a client that has left.
    if (lines.is_closed()) co_return;
    const cli::CLIResult& answer = **outcome;
    if (answer.session_id) store.update_session_id(job_id, *answer.session_id);
    store.add_chat_message(job_id, "assistant", answer.response);
    closing = std::string(chat_texts::kDoneLine);
  }
  (void)co_await send_line(lines, std::move(closing), deadline);
}

}  // namespace

std::string delta_line(std::string_view text) {
  return core::dump(json{{"text", text}, {"type", "delta"}}) + "\n";
}

std::string error_line(std::string_view message) {
  return core::dump(json{{"message", message}, {"type", "error"}}) + "\n";
}

awaitable<cli::Outcome> chat_stream_cli_task(ChatStreamTurn turn, cli::TextSender chunks) {
  auto call = turn.adapter->chat_with_images_streaming(std::move(turn.session_id), std::move(turn.context),
                                                       std::move(turn.question), std::move(turn.images),
                                                       turn.timeout, std::move(chunks));
  auto outcome = co_await std::move(call);
  turn.permit.release();
  co_return outcome;
}

awaitable<void> chat_stream_forwarder(cli::TextReceiver chunks, cli::TextSender lines,
                                      core::JoinHandle<cli::Outcome> cli_task, jobs::JobStore store,
                                      std::string job_id, core::Deadline deadline) {
  // Nobody joins the forwarder, so whatever escapes it is logged here.
  try {
    co_await forward_and_store(std::move(chunks), std::move(lines), std::move(cli_task), std::move(store),
                               std::move(job_id), deadline);
  } catch (...) {
    core::log_error("[chat] stream forwarder failed: " + core::escape_controls(core::current_exception_text()));
  }
}

std::unique_ptr<LineStream> start_chat_stream(const asio::any_io_executor& executor, ChatStreamTurn turn,
                                              jobs::JobStore store, std::string job_id) {
  const core::Deadline deadline = core::deadline_after(turn.timeout);
  auto [chunk_tx, chunk_rx] = core::make_channel<std::string>(kChatChannelCapacity);
  auto [line_tx, line_rx] = core::make_channel<std::string>(kChatChannelCapacity);
  auto cli_task = core::spawn(task_executor(executor), chat_stream_cli_task(std::move(turn), std::move(chunk_tx)));
  (void)core::spawn(task_executor(executor),
                    chat_stream_forwarder(std::move(chunk_rx), std::move(line_tx), std::move(cli_task),
                                          std::move(store), std::move(job_id), deadline));
  return std::make_unique<ChannelLines>(std::move(line_rx));
}

}  // namespace ondrel::server
