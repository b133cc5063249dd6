#pragma once
// What a handler answers: a status, a content type and either a whole body or a stream of
// lines. A streamed reply is sent chunked, one chunk per line; the lines that are there at once
// go out in one write, each write bounded by the server's write timeout; when the client goes away or stops reading, the
// stream object is destroyed at once, so whatever feeds it sees its sends fail.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <ostream>

#include <boost/beast/http/status.hpp>

#include "core/json.h"

namespace ondrel::server {

using boost::asio::awaitable;
using Status = boost::beast::http::status;

// A source of body lines. `next` gives the next line (its "\n" included) or none at the end.
// It runs on the connection's executor; it is never called again after giving none, and the
// object may be destroyed while no call is pending (client gone).
class LineStream {
 public:
  virtual ~LineStream() = default;
  virtual awaitable<std::optional<std::string>> next() = 0;
  // The next line when it is there already, taken without waiting (as `next` would give it);
  // none says only that `next` must wait. By default there is never one.
  virtual std::optional<std::string> ready() { return std::nullopt; }
  // Called once for each line given (by `next` or `ready`), in order, once it has been written
  // to the connection in full (a line whose write failed is never reported).
  virtual void written() {}
};

struct Response {
  Status status = Status::ok;
  std::string content_type = "application/json";
  std::string body;                     // ignored when `stream`, `shared_body` or `shared_pieces` is set
  // A whole body shared with other replies (written from where it is, never copied).
  std::shared_ptr<const std::string> shared_body;
  // The same in pieces, one after the other, that live as long as the pointer: written where
  // they lie, the head with them, in gathered writes.
  std::shared_ptr<const std::vector<std::string_view>> shared_pieces;
  std::unique_ptr<LineStream> stream;   // a streamed body (chunked)
};

// 200 (or `status`) with the compact JSON text of the value.
Response json_response(const json& value, Status status = Status::ok);
Response json_response(const ordered_json& value, Status status = Status::ok);
// A body that is already JSON text (e.g. a reply record's to_json_text).
Response json_text_response(std::string text, Status status = Status::ok);
// 200 with a JSON text that other replies share.
Response shared_json_response(std::shared_ptr<const std::string> text);
// 200 with a JSON text in shared pieces.
Response shared_json_response(std::shared_ptr<const std::vector<std::string_view>> pieces);
// A streamed body with its own content type (e.g. "application/x-ndjson").
Response stream_response(std::string content_type, std::unique_ptr<LineStream> stream);
// A stream of lines known in advance (each should end in "\n").
std::unique_ptr<LineStream> fixed_lines(std::vector<std::string> lines);

}  // namespace ondrel::server
