#pragma once
// Handing a completion from a thread outside an io_context (a CPU-pool job) back to the
// coroutine that waits for it. A HandBack is made on the waiting coroutine's thread; the
// io_context's destruction waits until every HandBack made for it has been posted, so no
// thread ever posts into a scheduler that is gone (a post touches it after the handler is
// queued, when the handler may already have run). Until its handler has run, a HandBack also
// keeps the io_context's work count up.
//
// Thread-safety: a HandBack is used by one thread at a time; it may be made on one thread and
// posted from another.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace ondrel::core {
namespace detail {

// The hand-backs into one io_context that have not been posted yet.
class PendingHandBacks : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit PendingHandBacks(boost::asio::execution_context& context) : service(context) {}

  void begin();
  void end();

 private:
  // Runs first in the io_context's destruction, before its scheduler is shut down.
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

}  // namespace detail

template <typename Handler>
class HandBack {
 public:
  // On the thread of the handler's executor, before the work leaves it.
  explicit HandBack(Handler handler)
      : work_(boost::asio::get_associated_executor(handler)),
        pending_(&boost::asio::use_service<detail::PendingHandBacks>(
            boost::asio::query(work_.get_executor(), boost::asio::execution::context))),
        handler_(std::move(handler)) {
    pending_->begin();
  }
  HandBack(HandBack&& other) noexcept
      : work_(std::move(other.work_)),
        pending_(std::exchange(other.pending_, nullptr)),
        handler_(std::move(other.handler_)) {}
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;
  HandBack& operator=(HandBack&&) = delete;
  ~HandBack() {
    if (pending_ != nullptr) pending_->end();
  }

  // Posts the handler to its own executor; it runs there with no arguments. Once only.
  void post() && {
    {
      // The copy of the executor goes before end(): once the handler has run, it may be the
      // last owner of a strand whose service dies with the io_context.
      auto executor = work_.get_executor();
      boost::asio::post(executor, [handler = std::move(handler_), work = std::move(work_)]() mutable {
        work.reset();
        std::move(handler)();
      });
    }
    // The last touch of the io_context: its destruction may go ahead from here.
    std::exchange(pending_, nullptr)->end();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  detail::PendingHandBacks* pending_;
  Handler handler_;
};

}  // namespace ondrel::core
