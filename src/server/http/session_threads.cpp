#include "server/http/session_threads.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

namespace ondrel::server {

namespace {
constexpr std::chrono::seconds kPace{1};
}

// Used only on its own context's thread.
class SessionThreads::Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  explicit Pacer(boost::asio::io_context& io) : timer_(io) {}

  void hold() {
    ++holders_;
    if (!ticking_) tick();
  }
  void release() { --holders_; }

 private:
  void tick() {
    ticking_ = true;
    timer_.expires_after(kPace);
    // The wait holds the pacer, so it outlives its last tick; it goes with the context.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->ticking_ = false;
      if (!ec && self->holders_ > 0) self->tick();
    });
  }

  boost::asio::steady_timer timer_;
  unsigned holders_ = 0;
  bool ticking_ = false;
};

unsigned default_session_thread_count() { return std::max(4u, std::thread::hardware_concurrency() / 2); }

boost::asio::awaitable<void> SessionThreads::paced(std::shared_ptr<Pacer> pacer, boost::asio::awaitable<void> session) {
  pacer->hold();
  // However the session ends, its frame destroyed with the context included.
  struct Release {
    Pacer& pacer;
    ~Release() { pacer.release(); }
  } release{*pacer};
  co_await std::move(session);
}

SessionThreads::SessionThreads(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: the context may skip its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    pacers_.push_back(std::make_shared<Pacer>(*contexts_.back()));
  }
  std::vector<boost::asio::any_io_executor> executors;
  for (auto& context : contexts_) executors.push_back(context->get_executor());
  heap_threads_.emplace(std::move(executors));
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] { io->run(); });
  }
}

SessionThreads::~SessionThreads() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

SessionThreads::Seat SessionThreads::next() {
  const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return {contexts_[k]->get_executor(), pacers_[k]};
}

}  // namespace ondrel::server
