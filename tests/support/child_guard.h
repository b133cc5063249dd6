#pragma once
// Children that must not outlive the test program that started them (the agent, a test
// desktop's X server, window manager and session bus). The test's own objects end them when
// they go; these functions cover the program ending without that: a crash, an abort, or being
// told to stop (Ctrl-C, a timeout's SIGTERM). Otherwise they would keep running, holding
// whatever the program held (its port, its display, a lock the program was started under).

#include <sys/types.h>

namespace ondrel::testing {

// Remembers `pid` (a process, or with `group` its whole process group) to be killed should
// the program end abnormally. Thread-safe and lock-free; a full table drops the entry.
void guard_child(pid_t pid, bool group = false);

// Forgets `pid` once it has been reaped.
void release_child(pid_t pid);

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM and SIGHUP
// that SIGKILL every guarded child and then end the program with the same signal. Called by
// main in the programs that start long-lived children.
void kill_guarded_children_on_abnormal_exit();

}  // namespace ondrel::testing
