/*
 * Keeps a table of 256 atomic slots that guard_child fills, release_child clears and a signal
 * handler walks. The handler may interrupt a thread anywhere, so the table takes no lock and
 * allocates nothing.
 */
#include "support/child_guard.h"

#include <signal.h>

#include <array>
#include <atomic>

namespace ondrel::testing {
namespace {

// A process group is stored negated, as kill() takes it. Zero is a free slot.
std::array<std::atomic<pid_t>, 256> guarded{};

void kill_all_and_reraise(int sig) {
  for (auto& slot : guarded) {
    const pid_t target = slot.load();
    if (target != 0) ::kill(target, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void guard_child(pid_t pid, bool group) {
  if (pid <= 0) return;
  const pid_t target = group ? -pid : pid;
  for (auto& slot : guarded) {
    // Reset for each slot, because a failed exchange overwrites it with the slot's value.
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, target)) return;
  }
}

void release_child(pid_t pid) {
  for (auto& slot : guarded) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
    // The caller does not say whether `pid` was guarded as a group, so 42 is looked for as 42 and
    // as -42.
    expected = -pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void kill_guarded_children_on_abnormal_exit() {
  struct sigaction action {};
  action.sa_handler = kill_all_and_reraise;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace ondrel::testing
