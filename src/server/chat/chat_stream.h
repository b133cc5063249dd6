#pragma once
// One streamed chat turn after its checks: the tool-call task, the forwarder and the reply
// body they feed.
//
// chat_stream_cli_task owns the turn's permit and runs the adapter's streaming chat, which
// sends the answer's text on the chunk channel; the permit is given back as soon as that call
// ends. chat_stream_forwarder turns each chunk into a delta line on the line channel, whose
// receiving end is owned by the reply body; the body counts the lines written to the client.
// The history holds what the client was shown:
// - A delta line that did not reach the client (its send failed, or the client left before
//   it was written): the forwarder stops without storing anything and closes the chunk
//   channel, which stops the tool call at once (its tool killed, its permit given back).
// - The client left while the forwarder waits for the tool, every delta so far written: the
//   tool may be ending its run or about to say more. It gets `finish_after_departure` to end;
//   a further chunk, or no end within it, stops it at once as above, and nothing is stored.
// - The call ended with an answer (the client still there, or gone after every delta): the
//   answer is stored (session id first), then the done line is sent; an error ends the
//   stream with one error line instead.
// Every send to the client is bounded by the turn's deadline, so a client that stops reading
// cannot hold the turn past it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "cli/text_channel.h"
#include "core/deadline.h"
#include "core/semaphore.h"
#include "core/task.h"
#include "jobs/job_store.h"
#include "server/http/response.h"

namespace ondrel::server {

// {"text":<text>,"type":"delta"} and a line feed.
std::string delta_line(std::string_view text);
// {"message":<message>,"type":"error"} and a line feed.
std::string error_line(std::string_view message);

// What the tool-call task owns.
struct ChatStreamTurn {
  core::Permit permit;
  std::unique_ptr<cli::CLIAdapter> adapter;
  std::optional<std::string> session_id;
  std::string context;
  std::string question;
  std::vector<std::string> images;
  std::chrono::milliseconds timeout{};
  std::chrono::milliseconds finish_after_departure{};  // ChatConfig's
};

boost::asio::awaitable<cli::Outcome> chat_stream_cli_task(ChatStreamTurn turn, cli::TextSender chunks);

// What the forwarder knows of the reply body and of the turn besides its channels.
struct ChatStreamFollowing {
  // Lines of the body written to the client, counted by the body.
  std::shared_ptr<const std::atomic<std::size_t>> written;
  core::Deadline deadline;
  std::chrono::milliseconds finish_after_departure{};
};

boost::asio::awaitable<void> chat_stream_forwarder(cli::TextReceiver chunks, cli::TextSender lines,
                                                   core::JoinHandle<cli::Outcome> cli_task,
                                                   jobs::JobStore store, std::string job_id,
                                                   ChatStreamFollowing following);

// Makes both channels, starts both tasks on `executor`
// and returns the reply body, which passes on every line as it comes and ends when the
// forwarder is done.
std::unique_ptr<LineStream> start_chat_stream(const boost::asio::any_io_executor& executor, ChatStreamTurn turn,
                                              jobs::JobStore store, std::string job_id);

}  // namespace ondrel::server
