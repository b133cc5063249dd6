#pragma once
// Internal to the child-process layer: starting one process with vfork and exec as
// ProcessOptions says (environment, program lookup, standard streams, working folder, signal
// dispositions, process group, death with the agent), before any asynchronous machinery is
// attached to it.

#include <sys/types.h>

#include <array>
#include <expected>
#include <span>
#include <string>

#include "core/fd.h"
#include "process/process_options.h"

namespace ondrel::process::detail {

// A process just started: the leader of its own process group, not yet reaped.
struct SpawnedProcess {
  pid_t pid = -1;
  core::Fd pidfd;                 // readable once the process has exited
  std::array<core::Fd, 3> pipes;  // the agent's ends, by stream number; empty where not piped
  // The pipes of the captured stdout and stderr (their inode numbers; 0 where not piped): a
  // process that holds one is the child or one of its descendants.
  std::array<ino_t, 2> output_pipes{};
};

// Starts the process, entered among the live children (stop_all_children). Error: the OS
// error text, or kStoppingText once the agent is stopping; nothing is left running or unreaped
// then.
std::expected<SpawnedProcess, std::string> spawn_process(const ProcessOptions& options);

// Takes `pid` out of the live children; called just before it is reaped, so that a stop never
// signals a number the system may have handed to another process.
void forget_child(pid_t pid);

// SIGKILL to every process other than the agent that holds one of `pipes` (inode numbers;
// 0 is passed by): the descendants of a child that left its process group, even its session,
// yet still hold its output open. Returns how many were signalled.
std::size_t kill_pipe_holders(std::span<const ino_t> pipes);

}  // namespace ondrel::process::detail
