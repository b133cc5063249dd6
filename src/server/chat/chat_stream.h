#pragma once
// One streamed chat turn after its checks: the tool-call task, the forwarder and the reply
// body they feed.
//
// chat_stream_cli_task owns the turn's permit and runs the adapter's streaming chat, which
// sends the answer's text on the chunk channel; the permit is given back as soon as that call
// ends, whatever became of the client. chat_stream_forwarder turns each chunk into a delta
// line on the line channel, whose receiving end is owned by the reply body: when the client
// goes away the HTTP layer drops the body, the forwarder's next send fails, and it stops
// without storing anything (closing the chunk channel, so a streaming tool is stopped at its
// next piece). Otherwise it stores the answer (session id first) and ends with the done line,
// or ends with one error line. Every send to the client is bounded by the turn's deadline, so
// a client that stops reading cannot hold the turn past it.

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
};

boost::asio::awaitable<cli::Outcome> chat_stream_cli_task(ChatStreamTurn turn, cli::TextSender chunks);

boost::asio::awaitable<void> chat_stream_forwarder(cli::TextReceiver chunks, cli::TextSender lines,
                                                   core::JoinHandle<cli::Outcome> cli_task,
                                                   jobs::JobStore store, std::string job_id,
                                                   core::Deadline deadline);

// Makes both channels, starts both tasks (each on a strand of the executor under `executor`)
// and returns the reply body, which passes on every line as it comes and ends when the
// forwarder is done.
std::unique_ptr<LineStream> start_chat_stream(const boost::asio::any_io_executor& executor, ChatStreamTurn turn,
                                              jobs::JobStore store, std::string job_id);

}  // namespace ondrel::server
