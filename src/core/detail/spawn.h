#pragma once
// Internal to the child-process layer: starting one process with vfork and exec as
// ProcessOptions says (environment, program lookup, standard streams, working folder, signal
// dispositions, process group, death with the agent), before any asynchronous machinery is
// attached to it.

#include <sys/types.h>

#include <array>
#include <expected>
#include <string>

#include "core/fd.h"
#include "core/process_options.h"

namespace ondrel::core::detail {

// A process just started: the leader of its own process group, not yet reaped.
struct SpawnedProcess {
  pid_t pid = -1;
  Fd pidfd;                 // readable once the process has exited
  std::array<Fd, 3> pipes;  // the agent's ends, by stream number; empty where not piped
};

// Starts the process, entered among the live children (stop_all_children). Error: the OS
// error text, or kStoppingText once the agent is stopping; nothing is left running or unreaped
// then.
std::expected<SpawnedProcess, std::string> spawn_process(const ProcessOptions& options);

// Takes `pid` out of the live children; called just before it is reaped, so that a stop never
// signals a number the system may have handed to another process.
void forget_child(pid_t pid);

}  // namespace ondrel::core::detail
