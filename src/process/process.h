#pragma once
// Child processes: the one layer through which the agent runs other programs.
//
// A thin layer over vfork and exec. No shell is ever involved: the program gets exactly the
// argument vector given (empty arguments kept). Every child
//   - is the leader of a new process group, so a kill reaches the whole tree it started
//     (the AI tools are Node launchers with children of their own);
//   - starts with SIGPIPE (and every other signal) at its default disposition and an empty
//     signal mask, whatever the agent has set;
//   - inherits no descriptor of the agent beyond the three standard streams;
//   - gets SIGKILL when the agent dies, however it dies (a parent-death signal; children of
//     its own are reached by that only through their group's pipes: their next write to them
//     fails once the agent is gone), unless it outlives the agent (ProcessOptions::
//     outlives_agent);
//   - when stopped on drop, takes its descendants with it: its group, and any that left the
//     group but hold its outputs (process/child.h);
//   - is reaped by the agent, also when it is left running or killed: no zombies stay behind.
// Captured standard output and standard error are always drained, also after the owner let
// go of the child, so a child never blocks on a full pipe that nobody reads.
//
// Not on Boost.Process v2: its hooks could set the group and the parent-death signal, but it
// runs notify_fork on a live io_context, reaps at once, and (1.81) leaks the fds below its pipe.
//
// Failure texts are the OS error text of core::os_error_text, e.g.
// "No such file or directory (os error 2)"; callers may quote them.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/deadline.h"
#include "process/child.h"
#include "process/process_options.h"

namespace ondrel::process {

// Ignores SIGPIPE in the agent, so that a write to a closed pipe or socket fails with EPIPE
// instead of ending the process. The app calls it once at start; idempotent, thread-safe.
void ignore_sigpipe();

// Raises the soft limit of open descriptors to the hard one (connections, pipes and files all
// count against it, and the usual soft limit of 1,024 is soon reached); returns the soft limit
// in force afterwards, 0 when it cannot be read. The app calls it once at start.
std::size_t raise_descriptor_limit();

// The spawn error once stop_all_children has run.
inline constexpr std::string_view kStoppingText = "The agent is stopping";

// For the agent's way out: SIGKILL to the process group of every child that is not reaped yet
// (left running or not), and to every process that holds such a child's captured outputs, and
// every later spawn refused with kStoppingText. Children that outlive the agent are passed by.
// Returns the number of groups signalled. Any thread; idempotent.
std::size_t stop_all_children();

// Starts the child of `options` and, concurrently: writes `stdin_data` to its piped stdin (then
// closes it), reads all of its captured stdout and stderr, and waits for it to end; all of it
// bounded by `deadline`. On a time-out the call returns at the deadline with Kind::timeout and
// the standard error read so far (ProcessError::stderr_bytes), and the child is killed (with
// its group) or left running, as `options.kill_on_drop` says.
// Runs on the calling coroutine's executor. Safe to call from many coroutines at once.
boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options, core::Deadline deadline);
boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options,
                                                                               std::chrono::milliseconds limit);

}  // namespace ondrel::process
