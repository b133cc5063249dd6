#include "server/http/session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include "core/deadline.h"
#include "core/log.h"
#include "core/memory_budget.h"
#include "core/select.h"
#include "core/text.h"
#include "server/http/cors.h"
#include "server/http/request_body.h"

namespace ondrel::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
constexpr auto as_result = net::as_tuple(net::use_awaitable);

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// What a connection waiting for its next request reads at once when it comes.
constexpr std::size_t kFirstRead = 16 * 1024;

using Parser = http::request_parser<RequestBody>;

// Reads into `parser` until `done` holds: by `deadline` in all, and with never more than
// `idle` between two reads that bring bytes. The error of the read that failed (a time-out
// is beast's timeout error), or none.
template <typename Done>
awaitable<boost::system::error_code> read_idle_bounded(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       Parser& parser, core::Deadline deadline,
                                                       std::chrono::milliseconds idle, Done done) {
  // Beast's own read loops inside one operation until the parser moves on, which would let a
  // head arrive a byte at a time past the idle limit: the bytes are read here, one read at a
  // time, and put to the parser as Beast's read does.
  constexpr std::size_t kReadSize = 64 * 1024;
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (done(parser)) co_return boost::system::error_code{};
      if (!ec && used > 0) continue;
    }
    stream.expires_at(std::min<core::Deadline>(deadline, core::deadline_after(idle)));
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), as_result);
    if (ec == net::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code end;
      parser.put_eof(end);
      co_return end;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// The route table's view of the request being served, with its body still on the wire.
class Exchange final : public RequestContext {
 public:
  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerConfig& config)
      : stream_(stream), buffer_(buffer), parser_(parser), config_(config) {}

  awaitable<std::expected<std::string, std::string>> read_body() override {
    if (!parser_.is_done()) {
      // Room for the whole body first, before the client is asked to send it; the route has
      // checked its declared length against its own limit already.
      auto share = co_await core::with_deadline(config_.body_budget.acquire(content_length.value_or(0)),
                                                core::deadline_after(config_.read_idle_timeout));
      if (!share) {
        over_budget = true;
        co_return std::unexpected(std::string("no room for the body"));
      }
      share_ = std::move(*share);
      if (expects_continue && !continue_sent) {
        continue_sent = true;
        http::response<http::empty_body> interim{http::status::continue_, 11};
        stream_.expires_after(config_.write_timeout);
        auto [ec, n] = co_await http::async_write(stream_, interim, as_result);
        if (ec) {
          broken = true;
          co_return std::unexpected(ec.message());
        }
      }
      buffer_.reserve(64 * 1024);
      const auto ec = co_await read_idle_bounded(stream_, buffer_, parser_, core::deadline_after(config_.body_timeout),
                                                 config_.read_idle_timeout, [](const Parser& p) { return p.is_done(); });
      if (ec) {
        broken = true;  // the connection's framing is lost
        co_return std::unexpected(ec.message());
      }
    }
    co_return std::move(parser_.get().body());
  }

  awaitable<void> until_client_gone() override;

  bool expects_continue = false;
  bool continue_sent = false;
  bool broken = false;
  // The body found no room in the budget in time: the request is refused as too large.
  bool over_budget = false;

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerConfig& config_;
  core::MemoryShare share_;  // the body's room, held while the request is served
};

// A body of shared pieces, sent as they lie: each write gathers the next pieces (the head with
// the first), a batch at a time, since the serializer walks the whole of what it is given at
// every write and the kernel takes no more than a batch's worth of pieces at once.
struct PiecesBody {
  using value_type = std::shared_ptr<const std::vector<std::string_view>>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t n = 0;
    for (const auto piece : *pieces) n += piece.size();
    return n;
  }

  // Pieces seen as Asio buffers, without a copy of the list.
  class Buffers {
   public:
    using value_type = net::const_buffer;
    class const_iterator {
     public:
      using iterator_category = std::bidirectional_iterator_tag;
      using value_type = net::const_buffer;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = net::const_buffer;
      const_iterator() = default;
      explicit const_iterator(const std::string_view* at) : at_(at) {}
      net::const_buffer operator*() const { return net::const_buffer(at_->data(), at_->size()); }
      const_iterator& operator++() { return ++at_, *this; }
      const_iterator operator++(int) { return const_iterator(at_++); }
      const_iterator& operator--() { return --at_, *this; }
      const_iterator operator--(int) { return const_iterator(at_--); }
      bool operator==(const const_iterator&) const = default;

     private:
      const std::string_view* at_ = nullptr;
    };
    Buffers(const std::string_view* first, const std::string_view* last) : first_(first), last_(last) {}
    const_iterator begin() const { return const_iterator(first_); }
    const_iterator end() const { return const_iterator(last_); }

   private:
    const std::string_view* first_;
    const std::string_view* last_;
  };

  class writer {
   public:
    using const_buffers_type = Buffers;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(*pieces) {}
    void init(boost::system::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      // As many as one gathered write of the socket takes.
      constexpr std::size_t kBatch = 64;
      ec = {};
      if (next_ == pieces_.size()) return boost::none;
      const std::size_t first = next_;
      next_ = std::min(pieces_.size(), first + kBatch);
      const std::string_view* data = pieces_.data();
      return {{Buffers(data + first, data + next_), next_ != pieces_.size()}};
    }

   private:
    const std::vector<std::string_view>& pieces_;
    std::size_t next_ = 0;
  };
};

// What goes back for one request, whoever produced it.
struct Reply {
  http::status status = http::status::ok;
  std::string content_type;
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // instead of `body`, when set
  std::shared_ptr<const std::vector<std::string_view>> shared_pieces;  // instead of `body`, when set
  std::unique_ptr<LineStream> stream;
  std::vector<std::pair<http::field, std::string>> headers;
};

Reply preflight_reply(const RequestContext& request, std::string_view origin) {
  PreflightVerdict verdict = check_preflight(request.header(http::field::access_control_request_method),
                                             request.header(http::field::access_control_request_headers));
  Reply reply;
  if (!verdict.allowed) {
    reply.status = http::status::forbidden;
    reply.content_type = kPlainText;
    reply.body = std::move(verdict.forbidden_text);
    return reply;
  }
  reply.headers.emplace_back(http::field::access_control_allow_headers, kCorsAllowHeaders);
  reply.headers.emplace_back(http::field::access_control_allow_methods, kCorsAllowMethods);
  reply.headers.emplace_back(http::field::access_control_allow_origin, origin);
  return reply;
}

Reply refusal_reply(Refusal refusal) {
  Reply reply;
  reply.status = refusal.status;
  reply.content_type = kPlainText;
  reply.body = std::move(refusal.text);
  return reply;
}

Reply handler_reply(Response response, std::optional<std::string_view> origin) {
  Reply reply;
  reply.status = response.status;
  reply.content_type = std::move(response.content_type);
  reply.body = std::move(response.body);
  reply.shared_body = std::move(response.shared_body);
  reply.shared_pieces = std::move(response.shared_pieces);
  reply.stream = std::move(response.stream);
  if (origin) reply.headers.emplace_back(http::field::access_control_allow_origin, *origin);
  return reply;
}

template <typename Message>
void set_head(Message& message, Reply& reply, bool keep_alive) {
  if (!reply.content_type.empty()) message.set(http::field::content_type, reply.content_type);
  for (auto& [name, value] : reply.headers) message.set(name, value);
  message.keep_alive(keep_alive);
}

template <typename Body>
awaitable<bool> write_message(beast::tcp_stream& stream, http::response<Body>& message, bool head_only,
                              const ServerConfig& config) {
  message.prepare_payload();
  stream.expires_after(config.write_timeout);
  if (head_only) {  // a reply to HEAD announces its length but carries no body
    http::response_serializer<Body> serializer{message};
    auto [ec, n] = co_await http::async_write_header(stream, serializer, as_result);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, message, as_result);
  co_return !ec;
}

awaitable<bool> write_whole(beast::tcp_stream& stream, unsigned version, bool head_only, bool keep_alive,
                            Reply reply, const ServerConfig& config) {
  if (reply.shared_pieces) {
    // Written from the shared pieces, which this frame keeps alive meanwhile.
    http::response<PiecesBody> message{reply.status, version};
    set_head(message, reply, keep_alive);
    message.body() = std::move(reply.shared_pieces);
    co_return co_await write_message(stream, message, head_only, config);
  }
  if (reply.shared_body) {
    // Written from the shared text, which this frame keeps alive meanwhile.
    const std::shared_ptr<const std::string> text = std::move(reply.shared_body);
    http::response<http::span_body<const char>> message{reply.status, version};
    set_head(message, reply, keep_alive);
    message.body() = http::span_body<const char>::value_type(text->data(), text->size());
    co_return co_await write_message(stream, message, head_only, config);
  }
  http::response<http::string_body> message{reply.status, version};
  set_head(message, reply, keep_alive);
  message.body() = std::move(reply.body);
  co_return co_await write_message(stream, message, head_only, config);
}

// Ends when the client has closed or reset the connection; never otherwise (cancel it: it then
// ends by value). Bytes the client sends meanwhile (a pipelined request) are read into `buffer`
// for the next exchange, so that a hang-up after them is still seen; once `buffer` holds `keep` bytes the
// rest stays on the socket, and the departure is left to the next read or write.
awaitable<void> until_peer_gone(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, std::size_t keep) {
  constexpr std::size_t kReadSize = 16 * 1024;
  for (;;) {
    auto [ec] = co_await socket.async_wait(net::ip::tcp::socket::wait_read, as_result);
    // Cancelled (the race it lost is over) or the socket failed: either way this wait is done,
    // by value, so that losing a race costs no unwinding.
    if (ec) co_return;
    if (buffer.size() >= keep) {
      char byte = 0;
      const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
      if (n > 0) {
        net::steady_timer never(co_await net::this_coro::executor, std::chrono::steady_clock::time_point::max());
        co_await never.async_wait(as_result);
        co_return;  // only a cancellation ends that wait
      }
      continue;
    }
    auto room = buffer.prepare(std::min(kReadSize, keep - buffer.size()));
    const auto n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (n > 0) buffer.commit(static_cast<std::size_t>(n));
  }
}

awaitable<void> Exchange::until_client_gone() {
  co_await until_peer_gone(stream_.socket(), buffer_, config_.header_limit);
}

// The stream's next line, or none at its end; `gone` when the client left first (the pending
// line is then abandoned), so a stream that waits long between lines is dropped at once.
awaitable<std::optional<std::string>> next_line(beast::tcp_stream& stream, beast::flat_buffer& buffer, LineStream& lines,
                                                bool& gone, const ServerConfig& config) {
  // A line that is there already goes out without a race: the write sees a client that left.
  if (auto ready = lines.ready()) co_return ready;
  auto line = lines.next();
  auto departure = until_peer_gone(stream.socket(), buffer, config.header_limit);
  auto first = co_await core::first_of(std::move(line), std::move(departure));
  if (first.index() == 1) {
    gone = true;
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

// Appends `line` as one HTTP chunk, byte for byte what Beast's make_chunk writes: its length in
// lower-case hexadecimal, CRLF, the line, CRLF.
void append_chunk(std::string& out, std::string_view line) {
  char digits[2 * sizeof(std::size_t)];
  char* first = std::end(digits);
  for (std::size_t n = line.size(); n != 0; n >>= 4) *--first = "0123456789abcdef"[n & 0xF];
  out.append(first, std::end(digits));
  out += "\r\n";
  out += line;
  out += "\r\n";
}

// What one write carries: the lines of the stream that are there at once, each framed as it
// would go out alone, up to kBatchBytes (a longer line goes whole).
constexpr std::size_t kBatchBytes = 64 * 1024;

// Takes the lines that are already there after `first` into `out`, framed; how many lines
// `out` holds.
std::size_t gather_ready(std::string& out, std::string first, LineStream& lines, bool chunked) {
  out.clear();
  std::size_t count = 0;
  std::optional<std::string> line = std::move(first);
  do {
    if (line->empty()) continue;  // an empty chunk would end the body
    if (chunked) {
      append_chunk(out, *line);
    } else {
      out += *line;
    }
    ++count;
  } while (out.size() < kBatchBytes && (line = lines.ready()));
  return count;
}

// One chunk per line, as each comes; the lines that are there at once go in one write, bounded
// by the write timeout, so a fast stream costs a write per batch, not per line. A client that
// leaves between lines is noticed at once. HTTP/1.0 has no chunks: the lines go out raw and the
// connection's end ends the body.
awaitable<bool> write_streamed(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned version, bool& keep_alive,
                               Reply reply, const ServerConfig& config) {
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  http::response<http::empty_body> message{reply.status, version};
  set_head(message, reply, keep_alive);
  if (chunked) message.chunked(true);
  http::response_serializer<http::empty_body> serializer{message};
  stream.expires_after(config.write_timeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, as_result); ec) co_return false;
  std::string batch;
  for (;;) {
    std::optional<std::string> line;
    std::size_t count = 0;
    try {
      bool gone = false;
      line = co_await next_line(stream, buffer, *reply.stream, gone, config);
      if (gone) co_return false;  // the caller drops the stream: its feeder sees the client gone
      if (line) count = gather_ready(batch, std::move(*line), *reply.stream, chunked);
    } catch (const std::exception& e) {
      core::log_error("[server] streamed reply failed: " + core::escape_controls(e.what()));
      co_return false;  // closing without the last chunk tells the client the body is cut
    }
    if (!line) break;
    if (count == 0) continue;
    stream.expires_after(config.write_timeout);
    auto [ec, n] = co_await net::async_write(stream, net::buffer(batch), as_result);
    if (ec) co_return false;  // the caller drops the stream: its feeder sees the client gone
    for (std::size_t i = 0; i < count; ++i) reply.stream->written();
    // A long snapshot's room is not kept for the short lines after it.
    if (batch.capacity() > 4 * kBatchBytes) batch = std::string();
  }
  reply.stream.reset();
  if (chunked) {
    stream.expires_after(config.write_timeout);
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk_last(), as_result);
    co_return !ec;
  }
  co_return true;
}

// Ends the connection. With an unread body still coming, the rest is read and dropped for
// a short while first: closing with unread data makes the kernel reset the connection,
// which can destroy the reply before the client has read it.
// `unread`: how many body bytes are still to come, when known.
awaitable<void> close_connection(beast::tcp_stream& stream, bool linger, std::optional<std::uint64_t> unread,
                                 const ServerConfig& config) {
  boost::system::error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  if (linger && unread != std::uint64_t{0}) {
    constexpr std::size_t kSinkSize = 16 * 1024;
    auto sink = std::make_unique<char[]>(kSinkSize);
    stream.expires_after(config.linger_timeout);
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(net::buffer(sink.get(), kSinkSize), as_result);
      if (ec) break;
      if (unread) {
        *unread -= std::min<std::uint64_t>(*unread, n);
        if (*unread == 0) break;
      }
    }
  }
  stream.socket().close(ignored);
}

bool is_protocol_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Answers a request head that cannot be parsed (431 for one over the limit, else 400) and
// ends the connection; other read errors (time-out, the client gone) end it silently.
awaitable<void> refuse_unreadable_head(beast::tcp_stream& stream, const boost::system::error_code& ec,
                                       const ServerConfig& config) {
  if (!is_protocol_error(ec)) co_return;
  Reply reply;
  reply.status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                 : http::status::bad_request;
  reply.content_type = kPlainText;
  reply.body = std::string(http::obsolete_reason(reply.status));
  co_await write_whole(stream, 11, false, false, std::move(reply), config);
  co_await close_connection(stream, true, std::nullopt, config);
}

// Fills the route table's view of the request from its parsed head.
void describe_request(Exchange& exchange, const Parser& parser) {
  const auto& request = parser.get();
  exchange.method = request.method();
  split_target(request.target(), exchange.path, exchange.query);
  exchange.headers = &request;
  if (auto length = parser.content_length()) exchange.content_length = *length;
  if (auto expect = exchange.header(http::field::expect); expect && request.version() >= 11) {
    exchange.expects_continue = beast::iequals(*expect, "100-continue");
  }
}

// The reply to one request: the preflight answer, the route's refusal or its handler's reply,
// or 500 for a handler that threw (which also ends the connection).
awaitable<Reply> reply_to(const Router& router, Exchange& exchange, std::optional<std::string_view> origin,
                          bool& keep_alive) {
  if (exchange.method == http::verb::options && origin) co_return preflight_reply(exchange, *origin);
  try {
    ResponseOrRefusal outcome = co_await router.dispatch(exchange);
    if (exchange.over_budget) {
      keep_alive = false;  // the body stays unread
      co_return refusal_reply(Refusal::payload_too_large());
    }
    if (auto* response = std::get_if<Response>(&outcome)) co_return handler_reply(std::move(*response), origin);
    co_return refusal_reply(std::move(std::get<Refusal>(outcome)));
  } catch (const std::exception& e) {
    core::log_error("[server] request handler failed: " + core::escape_controls(e.what()));
    keep_alive = false;
  }
  co_return refusal_reply({http::status::internal_server_error, "Internal Server Error"});
}

// Whether a body nobody read is drained after the reply to keep the connection; when it
// cannot be (the client may never send it, or it is too long), `keep_alive` is cleared.
bool drain_unread_body(const Parser& parser, const Exchange& exchange, bool& keep_alive, const ServerConfig& config) {
  if (parser.is_done() || !keep_alive) return false;
  if (exchange.expects_continue && !exchange.continue_sent) {
    keep_alive = false;
  } else if (parser.chunked() || (exchange.content_length && *exchange.content_length <= config.drain_limit)) {
    return true;
  } else {
    keep_alive = false;
  }
  return false;
}

awaitable<bool> write_reply(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Parser& parser, bool& keep_alive,
                            Reply reply, const ServerConfig& config) {
  const auto& request = parser.get();
  if (reply.stream) {
    co_return co_await write_streamed(stream, buffer, request.version(), keep_alive, std::move(reply), config);
  }
  co_return co_await write_whole(stream, request.version(), request.method() == http::verb::head, keep_alive,
                                 std::move(reply), config);
}

// Ends the connection after a reply that did not keep it, lingering over an unread body.
awaitable<void> end_after_reply(beast::tcp_stream& stream, const beast::flat_buffer& buffer, const Parser& parser,
                                const Exchange& exchange, bool body_unread, const ServerConfig& config) {
  std::optional<std::uint64_t> unread;
  if (exchange.content_length && !parser.chunked()) {
    unread = *exchange.content_length - std::min<std::uint64_t>(*exchange.content_length, buffer.size());
  }
  co_await close_connection(stream, body_unread, unread, config);
}

// Reads and drops the rest of a body within the drain limit; false (the connection closed)
// when that fails.
awaitable<bool> drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                           const ServerConfig& config) {
  parser.body_limit(config.drain_limit);
  stream.expires_after(config.body_timeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
  if (!ec) co_return true;
  co_await close_connection(stream, true, std::nullopt, config);
  co_return false;
}

}  // namespace

awaitable<void> run_session(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                            std::shared_ptr<const ServerConfig> config_handle, std::unique_ptr<ConnectionSlot> slot) {
  const ServerConfig& config = *config_handle;
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(config.header_limit);
    parser.body_limit(boost::none);  // each route compares the declared length itself
    // A kept-alive connection may wait the idle time for its next request; once the request
    // has begun, each byte of its head comes within the read idle limit.
    const core::Deadline head_deadline = core::deadline_after(config.idle_timeout);
    boost::system::error_code read_ec;
    if (buffer.size() == 0) {
      stream.expires_at(head_deadline);
      if (slot) slot->idle(stream);
      if (config.on_idle) config.on_idle();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), as_result);
      if (slot) slot->busy();
      read_ec = ec;
      buffer.commit(n);
    }
    if (!read_ec) {
      read_ec = co_await read_idle_bounded(stream, buffer, parser, head_deadline, config.read_idle_timeout,
                                           [](const Parser& p) { return p.is_header_done(); });
    }
    if (read_ec) {
      co_await refuse_unreadable_head(stream, read_ec, config);
      break;
    }

    Exchange exchange(stream, buffer, parser, config);
    describe_request(exchange, parser);
    bool keep_alive = parser.get().keep_alive();
    Reply reply = co_await reply_to(*router, exchange, exchange.header(http::field::origin), keep_alive);
    if (exchange.client_gone) break;  // nobody is left to answer
    if (exchange.broken) keep_alive = false;

    // A body nobody read must be off the wire before the next request can be read.
    const bool body_unread = !parser.is_done();
    const bool drain = drain_unread_body(parser, exchange, keep_alive, config);
    const bool written = co_await write_reply(stream, buffer, parser, keep_alive, std::move(reply), config);
    if (!written) break;  // timed out or the client is gone
    if (!keep_alive) {
      co_await end_after_reply(stream, buffer, parser, exchange, body_unread, config);
      break;
    }
    if (drain) {
      const bool drained = co_await drain_body(stream, buffer, parser, config);
      if (!drained) break;
    }
    // Idle connections keep only a small buffer, whatever the last request needed.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
}

}  // namespace ondrel::server
