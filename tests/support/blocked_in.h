#pragma once
// What a thread of a process sleeps in, for tests that wait until another thread or process
// has reached a blocking wait (a launch waiting for its receipt) before they go on.

#include <sys/types.h>

namespace ondrel::testing {

// Whether thread `tid` of process `pid` sleeps in poll(2) or ppoll(2) right now. A thread
// that runs, or waits in any other call, is not.
bool sleeps_in_poll(pid_t pid, pid_t tid);

}  // namespace ondrel::testing
