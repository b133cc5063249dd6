#pragma once
// A small blocking HTTP/1.1 client over loopback for the server tests: it sends raw bytes
// and reads responses one by one (Content-Length, chunked, or until the connection ends),
// keeping each chunk apart so tests can see how a streamed body was framed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrel::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;
  std::vector<std::string> chunks;  // a chunked body's pieces, in order

  std::optional<std::string> header(const std::string& lower_name) const;
  bool closes() const;  // "Connection: close"
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void send(std::string_view bytes);
  // One response; a reply to HEAD has no body.
  RawResponse read_response(bool head = false);
  // Reads the head and then only the first chunk (the rest stays unread).
  RawResponse read_head_and_first_chunk();
  // The next chunk of a chunked body being read; empty at the last chunk.
  std::string read_chunk();
  // True when the server closes the connection within `wait` (nothing more to read).
  bool closed_by_peer(std::chrono::milliseconds wait = std::chrono::seconds(5));

  int fd() const { return fd_; }

 private:
  bool fill();  // more bytes; false at the end of the connection
  std::string read_line();
  std::string read_exact(std::size_t n);
  RawResponse read_head();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// A request's bytes. A Host header "127.0.0.1:21212" is added unless `headers` names one
// (or holds "No-Host: 1", which is dropped). `length`: send Content-Length for the body.
std::string http_request(std::string_view method, std::string_view target, std::string_view headers = {},
                         std::string_view body = {}, bool length = true);
// One request on a fresh connection to the loopback `port` (Host 127.0.0.1:21212,
// Content-Length for a POST); the whole reply.
RawResponse request_once(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {}, std::string_view headers = {});

// The parsed body of a reply that must be 200 "application/json"; the test fails otherwise.
json json_reply(const RawResponse& reply);

// The same body sent chunked (in one chunk).
std::string chunked_request(std::string_view method, std::string_view target, std::string_view headers,
                            std::string_view body);

}  // namespace ondrel::testing
