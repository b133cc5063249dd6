#include "server/http/connection_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/post.hpp>

namespace ondrel::server {

namespace {
// Never 0, which means "busy".
std::int64_t idle_stamp() {
  return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}
}  // namespace

struct ConnectionSlot::State {
  boost::asio::any_io_executor executor;
  // Since when the connection waits for a head, or 0 while it is being served (or is being
  // closed to make room). Stored by its session; taken under the table's lock.
  std::atomic<std::int64_t> idle_since{0};
  // Guarded by the table's mutex: its place among the open connections.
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
  state_->idle_since.store(idle_stamp(), std::memory_order_relaxed);
}

void ConnectionSlot::busy() {
  state_->waiting = false;
  state_->idle_since.store(0, std::memory_order_relaxed);
}

std::unique_ptr<ConnectionSlot> ConnectionTable::open(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<ConnectionSlot::State>();
  state->executor = std::move(executor);
  std::shared_ptr<ConnectionSlot::State> evicted;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      evicted = take_longest_idle();
      if (!evicted) return nullptr;
    }
    ++open_;
    state->place = open_slots_.insert(open_slots_.end(), state);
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
  return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(shared_from_this(), std::move(state)));
}

std::shared_ptr<ConnectionSlot::State> ConnectionTable::take_longest_idle() {
  // Only a full table looks: a walk over its connections, for each one it opens.
  while (true) {
    std::shared_ptr<ConnectionSlot::State>* longest = nullptr;
    std::int64_t since = 0;
    for (auto& slot : open_slots_) {
      const std::int64_t s = slot->idle_since.load(std::memory_order_relaxed);
      if (s != 0 && (longest == nullptr || s < since)) {
        longest = &slot;
        since = s;
      }
    }
    if (longest == nullptr) return nullptr;
    // It may have turned busy, or idle again, since it was read: then look again.
    if ((*longest)->idle_since.compare_exchange_strong(since, 0, std::memory_order_relaxed)) return *longest;
  }
}

void ConnectionTable::release(const std::shared_ptr<ConnectionSlot::State>& state) {
  state->stream = nullptr;
  state->waiting = false;
  std::lock_guard lock(mutex_);
  open_slots_.erase(state->place);
  --open_;
}

}  // namespace ondrel::server
