#include "server/http/connection_table.h"

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/post.hpp>

namespace ondrel::server {

struct ConnectionSlot::State {
  boost::asio::any_io_executor executor;
  // Guarded by the table's mutex.
  bool idle = false;
  std::list<std::shared_ptr<State>>::iterator place;
  // Only on `executor`: the session's stream, and whether it still waits for a head there.
  boost::beast::tcp_stream* stream = nullptr;
  bool waiting = false;
};

std::size_t connection_limit_for(std::size_t soft_limit) {
  const std::size_t reserve = std::max<std::size_t>(256, soft_limit / 4);
  return soft_limit > reserve + 16 ? soft_limit - reserve : 16;
}

std::size_t connection_limit_now() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return connection_limit_for(1 << 20);
  }
  return connection_limit_for(static_cast<std::size_t>(limit.rlim_cur));
}

ConnectionSlot::~ConnectionSlot() { table_->release(state_); }

void ConnectionSlot::idle(boost::beast::tcp_stream& stream) {
  state_->stream = &stream;
  state_->waiting = true;
  table_->set_idle(state_);
}

void ConnectionSlot::busy() {
  state_->waiting = false;
  table_->set_busy(state_);
}

std::unique_ptr<ConnectionSlot> ConnectionTable::open(boost::asio::any_io_executor executor) {
  std::shared_ptr<ConnectionSlot::State> evicted;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      if (idle_.empty()) return nullptr;
      evicted = std::move(idle_.front());
      idle_.pop_front();
      evicted->idle = false;
    }
    ++open_;
  }
  if (evicted) {
    // Closed on its own thread, where its session reads it; the session then ends and frees
    // its place. Until then the table holds one more than its limit, which its reserve allows.
    boost::asio::post(evicted->executor, [evicted] {
      // A head that arrived meanwhile keeps its connection.
      if (evicted->stream == nullptr || !evicted->waiting) return;
      boost::system::error_code ignored;
      evicted->stream->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      evicted->stream->cancel();
    });
  }
  auto state = std::make_shared<ConnectionSlot::State>();
  state->executor = std::move(executor);
  return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(shared_from_this(), std::move(state)));
}

void ConnectionTable::release(const std::shared_ptr<ConnectionSlot::State>& state) {
  state->stream = nullptr;
  state->waiting = false;
  std::lock_guard lock(mutex_);
  if (state->idle) {
    idle_.erase(state->place);
    state->idle = false;
  }
  --open_;
}

void ConnectionTable::set_idle(const std::shared_ptr<ConnectionSlot::State>& state) {
  std::lock_guard lock(mutex_);
  if (state->idle) return;
  state->place = idle_.insert(idle_.end(), state);
  state->idle = true;
}

void ConnectionTable::set_busy(const std::shared_ptr<ConnectionSlot::State>& state) {
  std::lock_guard lock(mutex_);
  if (!state->idle) return;
  idle_.erase(state->place);
  state->idle = false;
}

}  // namespace ondrel::server
