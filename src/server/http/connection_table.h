#pragma once
// The connections the server holds open, bounded so that descriptors stay for tool
// processes, pipes and files. A connection waiting for its next request (idle, or still
// sending its head) may be closed to make room: when the table is full, a new connection
// closes the one idle the longest; with none idle, the new one is refused.
//
// A connection turns idle and busy with every request, on its own thread: that is a store to
// its own slot, never the table's lock, which only opening and closing a connection take
// (one lock shared by every session thread, taken twice a request, made the threads queue on
// each other, and wait long for one whose virtual CPU the host had taken away).
//
// Thread-safety: every member may be called from any thread. A slot's stream is touched only
// on the slot's own executor (the session's single-threaded context).

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace ondrel::server {

// The connections a process with `soft_limit` descriptors may hold: what is left after a
// reserve of a quarter of them, and at least 256, for everything else the agent opens.
std::size_t connection_limit_for(std::size_t soft_limit);
// The same for the process's current soft RLIMIT_NOFILE.
std::size_t connection_limit_now();

class ConnectionTable;

// One open connection's place in the table; released when the session ends.
class ConnectionSlot {
 public:
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // The session waits for a request head on `stream` from now on: it may be closed.
  void idle(boost::beast::tcp_stream& stream);
  // A request head has arrived (or the wait ended): the connection is being served.
  void busy();

 private:
  friend class ConnectionTable;
  struct State;
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<State> state)
      : table_(std::move(table)), state_(std::move(state)) {}

  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<State> state_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

  // Room for one more connection served on `executor`: a slot, after closing the connection
  // idle the longest when the table is full; null (refuse it) when full and none is idle.
  std::unique_ptr<ConnectionSlot> open(boost::asio::any_io_executor executor);

  std::size_t limit() const { return limit_; }

 private:
  friend class ConnectionSlot;
  void release(const std::shared_ptr<ConnectionSlot::State>& state);
  // With the lock held: the connection idle the longest, marked busy so that it is not taken
  // twice; null when none is idle.
  std::shared_ptr<ConnectionSlot::State> take_longest_idle();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  // Every open connection, in the order they opened.
  std::list<std::shared_ptr<ConnectionSlot::State>> open_slots_;
};

}  // namespace ondrel::server
