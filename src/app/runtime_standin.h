#pragma once
// STAND-IN until the shared async runtime (core/runtime.h) is on this branch: one
// multi-threaded io_context with at least four threads. Replaced after the merge.

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ondrel::app {

class RuntimeStandIn {
 public:
  RuntimeStandIn() : work_(ioc_.get_executor()) {
    unsigned n = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RuntimeStandIn() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  RuntimeStandIn(const RuntimeStandIn&) = delete;
  RuntimeStandIn& operator=(const RuntimeStandIn&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ondrel::app
