#include "support/blocked_in.h"

#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace ondrel::testing {

bool sleeps_in_poll(pid_t pid, pid_t tid) {
  // The kernel writes the number of the call a sleeping thread is in, or "running".
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

}  // namespace ondrel::testing
