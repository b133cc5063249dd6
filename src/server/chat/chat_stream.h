#pragma once
// One streamed chat turn after its checks: the tool call, run as one task, and the reply body
// that pulls the tool's texts from it.
//
// - Each text the tool sends becomes one delta line, in order. Then comes one closing line:
//   the done line once the answer is stored (its session id first), or one error line.
// - The permit is given back as soon as the tool call ends or is stopped.
// - The answer is stored when the call ends while the client is there, or after it left with
//   every delta line written to it. Such a client leaves the tool `finish_after_departure` to
//   end its run; a further text, or no end in time, stops it.
// - A client that leaves before a delta line was written to it stops the tool at once.
// - A tool that, at the turn's deadline, waits for room the client does not make is stopped.
// - A stopped turn stores nothing, and its body ends without a closing line.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/http/response.h"

namespace ondrel::server {

// {"text":<text>,"type":"delta"} and a line feed.
std::string delta_line(std::string_view text);
// {"message":<message>,"type":"error"} and a line feed.
std::string error_line(std::string_view message);

struct ChatStreamTurn {
  core::Permit permit;
  std::unique_ptr<cli::CLIAdapter> adapter;
  std::optional<std::string> session_id;
  std::string context;
  std::string question;
  std::vector<std::string> images;
  std::chrono::milliseconds timeout{};  // the tool call's, and the turn's deadline from now
  std::chrono::milliseconds finish_after_departure{};
  std::function<boost::asio::awaitable<void>()> on_more_after_departure;  // ChatConfig's
};

// Starts the turn's task on `executor` and returns the reply body.
std::unique_ptr<LineStream> start_chat_stream(const boost::asio::any_io_executor& executor, ChatStreamTurn turn,
                                              jobs::JobStore store, std::string job_id);

}  // namespace ondrel::server
