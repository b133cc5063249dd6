#include "core/allocator.h"

// Any C library header defines __GLIBC__ for glibc; without one, the checks below never hold.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/cpu_pool.h"

namespace ondrel::core {
namespace {

#if defined(__GLIBC__)
constexpr int kTrimThreshold = 128 * 1024 * 1024;
// While idle: glibc's own default.
constexpr int kIdleTrimThreshold = 128 * 1024;
// What glibc keeps free at the top of a heap that it trims, and adds to a heap that it grows.
constexpr int kDefaultPad = 128 * 1024;  // glibc's own
// Freeing a block of at least 64 KiB is what makes glibc trim the top of a thread's heap.
constexpr std::size_t kTrimTrigger = 256 * 1024;

// Whether the policy for work is in place; an idle give-back lowers the trim threshold.
std::atomic<bool> policy_for_work{false};

// glibc trims the free top of a thread's heap only when a large block of it is freed, and
// malloc_trim leaves those tops alone: the calling thread frees one of its own.
void trim_own_heap() {
  if (void* block = std::malloc(kTrimTrigger)) {
    static_cast<volatile char*>(block)[0] = 0;
    std::free(block);
  }
}
#endif

struct HeapThreadsList {
  std::mutex mutex;
  std::vector<const HeapThreads*> all;  // guarded by mutex
};
// Never destroyed: a HeapThreads may outlive the statics.
HeapThreadsList& heap_threads() {
  static auto* list = new HeapThreadsList;
  return *list;
}

}  // namespace

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // Set once, these also end glibc's own adjustment of both as blocks come and go.
  constexpr int kMmapThreshold = 32 * 1024 * 1024;  // glibc's largest
  if (policy_for_work.exchange(true)) return;
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  (void)::mallopt(M_TOP_PAD, kDefaultPad);
#endif
}

void PaddedHeaps::begin() {
#if defined(__GLIBC__)
  constexpr int kLoadingPad = 16 * 1024 * 1024;
  if (!padded_) padded_ = ::mallopt(M_TOP_PAD, kLoadingPad) == 1;
#endif
}

void PaddedHeaps::end() {
#if defined(__GLIBC__)
  if (padded_) (void)::mallopt(M_TOP_PAD, kDefaultPad);
  padded_ = false;
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void give_back_idle_memory() {
#if defined(__GLIBC__)
  policy_for_work.store(false);
  (void)::mallopt(M_TRIM_THRESHOLD, kIdleTrimThreshold);
  // A trimmed heap keeps its pad: 128 KiB for each of some thirty threads' heaps.
  (void)::mallopt(M_TOP_PAD, 0);
  {
    auto& list = heap_threads();
    std::lock_guard lock(list.mutex);
    for (const HeapThreads* threads : list.all) {
      for (const auto& executor : threads->executors()) boost::asio::post(executor, trim_own_heap);
    }
  }
  // Each pool thread trims its own heap once all have met (or after a short wait, should one
  // be busy), so that each runs one.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    std::size_t here = 0;
    std::size_t done = 0;
  };
  const std::size_t threads = cpu_pool_size();
  auto meeting = std::make_shared<Meeting>();
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(cpu_pool(), [meeting, threads] {
      {
        std::unique_lock lock(meeting->mutex);
        ++meeting->here;
        meeting->all_here.notify_all();
        meeting->all_here.wait_for(lock, std::chrono::milliseconds(200), [&] { return meeting->here >= threads; });
      }
      trim_own_heap();
      std::lock_guard lock(meeting->mutex);
      if (++meeting->done < threads) return;
      (void)::malloc_trim(0);
      // Work that started meanwhile set its policy first: it stays.
      if (policy_for_work.load()) {
        (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
        (void)::mallopt(M_TOP_PAD, kDefaultPad);
      }
    });
  }
#endif
}

HeapThreads::HeapThreads(std::vector<boost::asio::any_io_executor> executors) : executors_(std::move(executors)) {
  auto& list = heap_threads();
  std::lock_guard lock(list.mutex);
  list.all.push_back(this);
}

HeapThreads::~HeapThreads() {
  auto& list = heap_threads();
  std::lock_guard lock(list.mutex);
  std::erase(list.all, this);
}

}  // namespace ondrel::core
