#pragma once
// JSON-RPC 2.0 with a child over its standard input and output, one message per line: the
// framing of the Agent Client Protocol. One call at a time; while a call waits for its reply,
// the child's notifications go to the caller's handler and the child's own requests are
// answered (by the caller's handler, else "Method not found"). Lines that are not JSON
// objects are skipped. One owner, one task.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "process/child.h"

namespace ondrel::cli::gemini {

struct RpcFailure {
  enum class Kind {
    error_reply,  // the child answered with an error; `text`: its message and data's details
    ended,        // the child's output ended first; `text`: its standard error
    timeout,      // the deadline came first
    io,           // a write or read failed; `text`: the OS text
  };
  Kind kind;
  std::string text;
};

class JsonRpcChild {
 public:
  // A notification of the child: its "method" and "params".
  using NotificationHandler = std::function<void(const std::string& method, const json& params)>;
  // A request of the child: the result to answer with, none for "Method not found".
  using RequestHandler = std::function<std::optional<json>(const std::string& method, const json& params)>;

  explicit JsonRpcChild(process::Child child) : child_(std::move(child)) {}
  JsonRpcChild(JsonRpcChild&&) = default;
  JsonRpcChild& operator=(JsonRpcChild&&) = default;

  // Sends the request and reads until its reply; its "result" (null when it has none).
  boost::asio::awaitable<std::expected<json, RpcFailure>> call(std::string_view method, json params,
                                                               core::Deadline deadline,
                                                               const NotificationHandler& on_notification = {},
                                                               const RequestHandler& on_request = {});

  process::Child& child() { return child_; }

 private:
  boost::asio::awaitable<std::expected<void, RpcFailure>> send(const json& message, core::Deadline deadline);
  boost::asio::awaitable<RpcFailure> ended(core::Deadline deadline);

  process::Child child_;
  std::int64_t next_id_ = 1;
};

}  // namespace ondrel::cli::gemini
