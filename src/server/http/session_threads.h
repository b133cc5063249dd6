#pragma once
// The threads that serve connections. Each thread runs an io_context of its own, and a
// connection lives on one of them for its whole life, so the steps of a request never hop
// between threads: on one shared multi-threaded context every completion could wake another
// thread, and those wake-ups cost more than the request itself. Connections are dealt out in
// turn.
//
// Thread-safety: next() may be called from any thread. Destruction stops the threads and
// joins them; the coroutines still on their contexts are destroyed with the contexts. It must
// not happen on one of its own threads.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ondrel::server {

class SessionThreads {
 public:
  explicit SessionThreads(unsigned count);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads();

  // The context of the next connection.
  boost::asio::any_io_executor next();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ondrel::server
