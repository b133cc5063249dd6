#pragma once
// The C library allocator's policy for the agent.

#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ondrel::core {

// Keeps the memory of large texts and documents that were freed for the next ones, instead of
// handing it back to the system at once: an analysis builds and frees texts and JSON trees of
// tens of megabytes one after the other, and each page handed back and taken again costs a
// fault (more than ten microseconds each on a virtual machine). Blocks of 32 MiB or more (a
// decoded screenshot) still go back when freed, and so does free memory beyond 128 MiB at the
// top of a heap. The app calls it once at start, before its threads, and the job store when
// work starts (nothing to do unless give_back_idle_memory came between); does nothing outside
// glibc.
void keep_freed_memory_for_reuse();

// Hands the free memory of every heap back to the system now: after a rare burst (a tool that
// printed far more than is kept) that the policy above would otherwise keep. Takes a few
// milliseconds; any thread. The free top of a heap that a CPU pool thread took stays.
void give_back_free_memory();

// For an agent that has become idle: hands back the free memory of every heap, the free tops of
// the heaps of the CPU pool's threads and of every HeapThreads' included, and from then on each
// heap's free top as it is freed, until keep_freed_memory_for_reuse is called again. Returns at
// once; the work runs on the CPU pool, once on each of its threads, and on each HeapThreads'
// executors.
void give_back_idle_memory();

// While it lives, an idle give-back also trims the heaps of the threads behind `executors`,
// each the executor of a context that one thread runs alone; the contexts must outlive it (a
// stopped one may hold the work unrun). Any thread.
class HeapThreads {
 public:
  explicit HeapThreads(std::vector<boost::asio::any_io_executor> executors);
  HeapThreads(const HeapThreads&) = delete;
  HeapThreads& operator=(const HeapThreads&) = delete;
  ~HeapThreads();

  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
};

// While a burst of work that many threads start at once runs (reading a history), the heap a
// CPU pool thread makes is made in one piece of 16 MiB rather than grown a page at a time (a
// system call each, all threads queueing on the process's memory lock). Ended as soon as the
// burst ends, and at the latest when destroyed: a padded heap keeps its pad when trimmed, and
// an idle agent is to hold little memory of its own. Not for concurrent use.
class PaddedHeaps {
 public:
  PaddedHeaps() = default;
  PaddedHeaps(const PaddedHeaps&) = delete;
  PaddedHeaps& operator=(const PaddedHeaps&) = delete;
  ~PaddedHeaps() { end(); }

  // Before the threads make their heaps; again does nothing.
  void begin();
  void end();

 private:
  bool padded_ = false;
};

}  // namespace ondrel::core
