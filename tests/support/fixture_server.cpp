/*
 * The constructor starts an acceptor thread, which polls the listening socket and gives each
 * accepted connection a thread of its own. That thread reads one request head, counts the path,
 * copies the reply registered at that moment and sends it before closing. One mutex guards both
 * maps and pairs with the condition variable through which the destructor cuts delays and stalls
 * short.
 */
#include "support/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ondrel::testing {

FixtureServer::FixtureServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  {
    // Set under the mutex so that a handler between its check and its sleep cannot miss the
    // wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The acceptor is joined first because it appends to connections_; once it has ended, the vector
  // no longer changes.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

void FixtureServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string FixtureServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FixtureServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void FixtureServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void FixtureServer::handle(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give "/a".
  const std::string path = request.substr(first_space + 1, second_space - first_space - 1);

  Reply reply{404, "not found"};
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
  }
  {
    // Both waits release the mutex while they sleep, so other connections, serve() and hits() are
    // not held up.
    std::unique_lock lock(mutex_);
    if (reply.stall) {
      stopped_.wait(lock, [this] { return stopping_.load(); });
      ::close(fd);
      return;
    }
    stopped_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Not Found") +
                    "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace ondrel::testing
