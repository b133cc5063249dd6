#include "core/cpu_pool.h"

#include <algorithm>
#include <thread>

namespace ondrel::core {

boost::asio::thread_pool& cpu_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace ondrel::core
