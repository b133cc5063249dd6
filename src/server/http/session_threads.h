#pragma once
// The threads that serve connections. Each thread runs an io_context of its own, and a
// connection lives on one of them for its whole life, so the steps of a request never hop
// between threads: on one shared multi-threaded context every completion could wake another
// thread, and those wake-ups cost more than the request itself. Connections are dealt out in
// turn.
//
// While a context holds a connection it also keeps a timer that is due within a second. A
// connection's own deadlines (one per read, one per write) are seconds away, so they are then
// never the context's earliest timer, and setting one re-arms no kernel timer: without it, every
// request costs two more system calls. Every deadline still fires at its time.
//
// Thread-safety: next() may be called from any thread. Destruction stops the threads and
// joins them; the coroutines still on their contexts are destroyed with the contexts. It must
// not happen on one of its own threads.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/allocator.h"

namespace ondrel::server {

// Half the hardware's threads, at least 4: with a thread for every core, each connection of
// a busy client has a thread to itself, which sleeps and is woken for every request; fewer
// threads serve several ready connections per wake-up, and leave cores to the CPU pool.
unsigned default_session_thread_count();

class SessionThreads {
 public:
  class Pacer;

  // Where one connection is served.
  struct Seat {
    boost::asio::any_io_executor executor;
    std::shared_ptr<Pacer> pacer;
  };

  // `session`, spawned on its seat's executor, with that context's pacing timer kept while it
  // runs. Takes the pacer by value: the seat may be gone by the time the session starts.
  static boost::asio::awaitable<void> paced(std::shared_ptr<Pacer> pacer, boost::asio::awaitable<void> session);

  explicit SessionThreads(unsigned count);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads();

  // The seat of the next connection.
  Seat next();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  // Declared after the contexts, so destroyed before them.
  std::vector<std::shared_ptr<Pacer>> pacers_;
  // Each thread's heap handed back with the CPU pool's when the agent becomes idle: it built
  // the replies, some of many megabytes.
  std::optional<core::HeapThreads> heap_threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ondrel::server
