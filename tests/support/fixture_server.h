#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the install tests: serves fixed replies by path,
// counts requests, can delay a reply or stall (send nothing until the server stops). One
// thread per connection; plain sockets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::testing {

class FixtureServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the reply is sent
    bool stall = false;                  // never answer; hold the connection until stopped
  };

  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // Unknown paths get 404.
  void serve(const std::string& path, Reply reply);
  // "http://127.0.0.1:<port>"
  std::string base() const;
  int hits(const std::string& path) const;

 private:
  void accept_loop();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace ondrel::testing
