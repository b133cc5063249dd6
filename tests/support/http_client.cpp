/*
 * Builds request bytes and reads replies from a blocking loopback socket. Received bytes collect
 * in buffer_, which fill() extends and read_line() and read_exact() consume from the front, so
 * bytes that arrive early stay there for the next read. A response is read in order: the head
 * first, then a body whose framing the headers decide. Failures and timeouts surface as
 * std::runtime_error, except where the end of the connection is itself the answer.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ondrel::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool names_header(std::string_view headers, std::string_view lower_name) {
  // The leading CRLF lets the first header match like the others, and anchors the search to the
  // start of a line: "host" is not found inside "X-Host: a".
  std::string all = "\r\n" + lower(std::string(headers));
  return all.find("\r\n" + std::string(lower_name) + ":") != std::string::npos;
}

std::string head_lines(std::string_view headers) {
  std::string out;
  // "No-Host" counts here as a reason to leave the default out; the loop below then drops that
  // line, so the request goes out with no Host at all.
  if (!names_header(headers, "host") && !names_header(headers, "no-host")) out += "Host: 127.0.0.1:21212\r\n";
  std::string_view rest = headers;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // The last line may lack its CRLF; it still gets one when appended, so callers can pass "A: 1"
    // or "A: 1\r\n" alike.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.empty() || lower(std::string(line)).starts_with("no-host:")) continue;
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool RawResponse::closes() const {
  auto c = header("connection");
  return c && lower(*c) == "close";
}

std::string http_request(std::string_view method, std::string_view target, std::string_view headers,
                         std::string_view body, bool length) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + head_lines(headers);
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string chunked_request(std::string_view method, std::string_view target, std::string_view headers,
                            std::string_view body) {
  char size[32];
  // Chunk sizes are hexadecimal: a body of 26 bytes is announced as "1a".
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + head_lines(headers) +
         "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  // Without TCP_NODELAY the kernel could hold small writes back to merge them, which would blur
  // the timing of requests sent in pieces.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that is thrown below, where
    // SIGPIPE would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool HttpClient::fill() {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  // The limit applies to each wait for bytes, not to a whole response, so a slow but steady stream
  // does not time out.
  if (ready == 0) throw std::runtime_error("timed out waiting for the server");
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A reset counts as the end of the connection, just like an orderly close.
  if (n < 0 && errno == ECONNRESET) return false;
  if (n < 0) throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
  if (n == 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string HttpClient::read_line() {
  for (;;) {
    auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) throw std::runtime_error("connection closed inside a line");
  }
}

std::string HttpClient::read_exact(std::size_t n) {
  // One receive may bring less or more than asked for; any surplus stays in buffer_ for the next
  // read.
  while (buffer_.size() < n) {
    if (!fill()) throw std::runtime_error("connection closed inside a body");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

RawResponse HttpClient::read_head() {
  RawResponse r;
  std::string status_line = read_line();
  if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
  // In "HTTP/1.1 404 Not Found" the code is the three characters from position 9; the length check
  // above ensures that they exist.
  r.status = std::stoi(status_line.substr(9, 3));
  for (;;) {
    std::string line = read_line();
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[lower(line.substr(0, colon))] = value;
  }
  return r;
}

std::string HttpClient::read_chunk() {
  std::string size_line = read_line();
  // Parsing stops at the first character that is not a hexadecimal digit, so a chunk extension
  // after ";" is ignored.
  std::size_t size = std::stoul(size_line, nullptr, 16);
  std::string data = read_exact(size);
  read_line();  // the CRLF after the data (or after the last chunk)
  return data;
}

RawResponse HttpClient::read_response(bool head) {
  RawResponse r = read_head();
  // These replies end with their head even if it announces a length; waiting for a body would run
  // into the timeout. After a 100 the caller reads again for the final response.
  if (head || r.status == 100) return r;
  auto te = r.header("transfer-encoding");
  if (te && lower(*te) == "chunked") {
    for (;;) {
      std::string chunk = read_chunk();
      if (chunk.empty()) break;
      r.body += chunk;
      r.chunks.push_back(std::move(chunk));
    }
  } else if (auto len = r.header("content-length")) {
    r.body = read_exact(std::stoul(*len));
  } else {
    // With neither framing header, the body is everything up to the end of the connection.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

RawResponse HttpClient::read_head_and_first_chunk() {
  RawResponse r = read_head();
  // The piece goes into chunks alone and body stays empty; the caller goes on with read_chunk() on
  // the same connection.
  r.chunks.push_back(read_chunk());
  return r;
}

bool HttpClient::closed_by_peer(std::chrono::milliseconds wait) {
  // Unread bytes mean there is still something to read, whatever the state of the socket.
  if (!buffer_.empty()) return false;
  auto saved = timeout_;
  timeout_ = wait;
  bool closed;
  try {
    closed = !fill();
  } catch (const std::runtime_error&) {
    // A timeout lands here and means that the connection is still open. Bytes that arrive instead
    // also give false and stay in buffer_.
    closed = false;
  }
  timeout_ = saved;
  return closed;
}

RawResponse request_once(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body, std::string_view headers) {
  HttpClient client(port, std::chrono::seconds(30));
  client.send(http_request(method, target, headers, body, method == "POST"));
  return client.read_response();
}

json json_reply(const RawResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  // EXPECT checks do not stop the function, so a malformed body comes back as a discarded value
  // after the failure is recorded.
  auto value = json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << reply.body;
  return value;
}

}  // namespace ondrel::testing
