#include "server/http/session_threads.h"

#include <algorithm>

namespace ondrel::server {

SessionThreads::SessionThreads(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: the context may skip its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] { io->run(); });
  }
}

SessionThreads::~SessionThreads() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

boost::asio::any_io_executor SessionThreads::next() {
  const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[k]->get_executor();
}

}  // namespace ondrel::server
