/*
 * Carries one request to the child and reads lines until the reply with the same id arrives.
 * Whatever else comes in meanwhile is dispatched on the way: notifications to one handler, the
 * child's own requests to another, whose answer is written back before reading goes on. Each write
 * goes through send, and when a write fails or the output ends, the child is collected so that its
 * standard error can explain the failure.
 */
#include "cli/gemini/json_rpc.h"

#include <algorithm>
#include <chrono>

#include "core/select.h"
#include "core/text.h"

namespace ondrel::cli::gemini {
namespace asio = boost::asio;
namespace {

// How long a child whose output ended may take to exit, so that its standard error is whole.
constexpr std::chrono::seconds kEndedExitWait{5};

// The line break ends the message, so the JSON itself must hold none: indent -1 prints it
// compactly and breaks inside strings are escaped. Invalid UTF-8 is replaced, since the default
// handler would throw.
std::string dump_line(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A message "Failed" with details "no quota" gives "Failed: no quota"; either one alone stands
// without the colon. With neither, the whole error object is printed, so the text is not left
// empty.
std::string error_text(const json& error) {
  std::string text;
  if (const std::string* message = core::text_member(error, "message")) text = *message;
  if (const json* data = core::object_member(error, "data")) {
    if (const std::string* details = core::text_member(*data, "details")) text += (text.empty() ? "" : ": ") + *details;
  }
  if (text.empty()) text = error.dump(-1, ' ', false, json::error_handler_t::replace);
  return text;
}

}  // namespace

asio::awaitable<std::expected<void, RpcFailure>> JsonRpcChild::send(const json& message, core::Deadline deadline) {
  auto written = co_await child_.write_stdin(dump_line(message), deadline);
  if (written) co_return std::expected<void, RpcFailure>{};
  if (written.error().kind == process::ProcessError::Kind::timeout) {
    co_return std::unexpected(RpcFailure{RpcFailure::Kind::timeout, {}});
  }
  // A tool that refused its arguments may be gone before the first line reaches it: its own
  // words say more than the broken pipe does.
  RpcFailure gone = co_await ended(deadline);
  if (!gone.text.empty()) co_return std::unexpected(std::move(gone));
  co_return std::unexpected(RpcFailure{RpcFailure::Kind::io, written.error().message});
}

// Waits for the child to exit until the caller's deadline or the exit limit, whichever is earlier.
// If collecting fails, the standard error gathered so far is used instead.
asio::awaitable<RpcFailure> JsonRpcChild::ended(core::Deadline deadline) {
  const core::Deadline wait = std::min(deadline, core::deadline_after(kEndedExitWait));
  auto collected = co_await child_.collect(wait);
  std::string stderr_text = collected ? std::move(collected->stderr_bytes) : child_.stderr_so_far();
  co_return RpcFailure{RpcFailure::Kind::ended, core::utf8_lossy(stderr_text)};
}

asio::awaitable<std::expected<json, RpcFailure>> JsonRpcChild::call(std::string_view method, json params,
                                                                    core::Deadline deadline,
                                                                    const NotificationHandler& on_notification,
                                                                    const RequestHandler& on_request) {
  // A new id for each call lets the loop below tell a late reply to an earlier, timed-out call
  // from its own.
  const std::int64_t id = next_id_++;
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = co_await send(request, deadline); !sent) co_return std::unexpected(std::move(sent.error()));

  for (;;) {
    // Each pass uses the same deadline, so a child that keeps sending notifications cannot prolong
    // the call. The outer result tells of the deadline, the inner one of a failed read.
    auto ready = co_await core::with_deadline(child_.wait_line(), deadline);
    if (!ready) co_return std::unexpected(RpcFailure{RpcFailure::Kind::timeout, {}});
    if (!*ready) co_return std::unexpected(RpcFailure{RpcFailure::Kind::io, ready->error()});
    auto line = child_.take_line();
    if (!line) co_return std::unexpected(co_await ended(deadline));
    auto parsed = core::parse_json(core::utf8_lossy(*line));
    if (!parsed || !parsed->is_object()) continue;
    json& message = *parsed;

    const std::string* called = core::text_member(message, "method");
    const auto member = message.find("id");
    // A null id counts as none, so a message with a method and a null id is handled as a
    // notification and gets no reply.
    const bool has_id = member != message.end() && !member->is_null();
    // Handlers take the parameters by reference, so a message without them gets this empty object;
    // being static, it outlives the pointer to it.
    static const json no_params = json::object();
    const json* given = message.contains("params") ? &message["params"] : &no_params;
    if (called != nullptr && !has_id) {
      if (on_notification) on_notification(*called, *given);
      continue;
    }
    if (called != nullptr) {
      std::optional<json> result = on_request ? on_request(*called, *given) : std::nullopt;
      // The child's id is echoed as it came, whether number or text, because the child matches the
      // reply by it.
      json reply = {{"jsonrpc", "2.0"}, {"id", *member}};
      if (result) {
        reply["result"] = std::move(*result);
      } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      if (auto sent = co_await send(reply, deadline); !sent) co_return std::unexpected(std::move(sent.error()));
      continue;
    }
    // The type is checked before the value is read, as reading a number from text would throw.
    // While call 3 waits, a reply with id 2 or "3" is passed over.
    if (!has_id || !member->is_number_integer() || member->get<std::int64_t>() != id) continue;
    if (const auto error = message.find("error"); error != message.end()) {
      co_return std::unexpected(RpcFailure{RpcFailure::Kind::error_reply, error_text(*error)});
    }
    const auto result = message.find("result");
    co_return result != message.end() ? std::move(*result) : json();
  }
}

}  // namespace ondrel::cli::gemini
