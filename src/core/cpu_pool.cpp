/*
 * Creates the shared pool on first use, with two threads even if the core count reads 0.
 */
#include "core/cpu_pool.h"

#include <algorithm>
#include <thread>

namespace ondrel::core {

std::size_t cpu_pool_size() { return std::max(2u, std::thread::hardware_concurrency()); }

boost::asio::thread_pool& cpu_pool() {
  static auto* pool = new boost::asio::thread_pool(cpu_pool_size());
  return *pool;
}

}  // namespace ondrel::core
