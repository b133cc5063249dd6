/*
 * Runs one io_context on a pool of threads from construction until stop().
 */
#include "core/runtime.h"

#include <algorithm>

namespace ondrel::core {

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(std::max(1u, threads))) {
  // Without this guard, run() would return at once while no task exists.
  work_.emplace(context_.get_executor());
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
}

}  // namespace ondrel::core
