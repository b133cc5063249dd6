#pragma once
// The pool for CPU-heavy work (image decode, marker drawing, JPEG encode), kept apart from
// the HTTP and task threads so that it never stalls them.

#include <boost/asio/thread_pool.hpp>

namespace ondrel::core {

// Process-wide pool with one thread per core; created on first use, never destroyed.
boost::asio::thread_pool& cpu_pool();

}  // namespace ondrel::core
