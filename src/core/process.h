#pragma once
// Child processes: the one layer through which the agent runs other programs.
//
// A thin layer over posix_spawn. No shell is ever involved: the program gets exactly the
// argument vector given (empty arguments kept). Every child
//   - is the leader of a new process group, so a kill reaches the whole tree it started
//     (the AI tools are Node launchers with children of their own);
//   - starts with SIGPIPE (and every other signal) at its default disposition and an empty
//     signal mask, whatever the agent has set;
//   - inherits no descriptor of the agent beyond the three standard streams;
//   - is reaped by the agent, also when it is left running or killed: no zombies stay behind.
// Captured standard output and standard error are always drained, also after the owner let
// go of the child, so a child never blocks on a full pipe that nobody reads.
//
// Failure texts are the OS error text of core::os_error_text, e.g.
// "No such file or directory (os error 2)"; callers may quote them.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/deadline.h"

namespace ondrel::core {

// Where one standard stream of the child goes.
enum class Stdio {
  pipe,     // stdin: written by the agent; stdout/stderr: captured by the agent
  inherit,  // the agent's own stream
  null,     // /dev/null
};

// Everything needed to start one child. Plain data; copy freely.
struct ProcessOptions {
  // A path (holds a '/'), or a bare name looked up in the PATH the child will get (`path_env`
  // when set, else the agent's own PATH); the first regular executable file wins.
  std::string program;
  // Arguments after the program name (argv[1..]); empty strings are passed as they are.
  std::vector<std::string> args;

  // Environment: the agent's own, then `env_remove` taken out, then PATH replaced by
  // `path_env` when set, then `env_set` applied in order (a later entry wins).
  std::vector<std::string> env_remove;
  std::optional<std::string> path_env;
  std::vector<std::pair<std::string, std::string>> env_set;

  // Working folder of the child; the agent's own when unset. A folder that cannot be entered
  // makes the spawn fail with its OS error text.
  std::optional<std::filesystem::path> working_dir;

  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Written to a piped stdin by run_process, which then closes it. Child::spawn ignores it.
  std::string stdin_data;

  // true: the whole process group gets SIGKILL when the owner lets go of the child (the
  // Child is destroyed, or run_process returns on a time-out or an error).
  // false: the child runs on by itself; it is still reaped when it ends.
  bool kill_on_drop = true;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when the child exited; meaningless when `signal` != 0
  int signal = 0;  // the signal that ended the child, 0 when it exited

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" for a child ended by a signal.
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ProcessError {
  enum class Kind {
    spawn,    // the child could not be started; `message` is the OS error text
    timeout,  // the deadline passed first
    io,       // a pipe, descriptor or wait failed; `message` is the OS error text
  };
  Kind kind;
  std::string message;
};

// What run_process collected from a child that ended before the deadline.
struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes; the caller decodes (core::utf8_lossy)
  std::string stderr_bytes;
  // The OS error text when writing `stdin_data` failed (typically "Broken pipe (os error 32)"
  // for a child that exited without reading it); the run still collected the outputs.
  std::optional<std::string> stdin_error;
};

// Ignores SIGPIPE in the agent, so that a write to a closed pipe or socket fails with EPIPE
// instead of ending the process. The app calls it once at start; idempotent, thread-safe.
void ignore_sigpipe();

// Starts the child of `options` and, concurrently: writes `stdin_data` to its piped stdin (then
// closes it), reads all of its captured stdout and stderr, and waits for it to end; all of it
// bounded by `deadline`. On a time-out the call returns at the deadline with Kind::timeout and
// the child is killed (with its group) or left running, as `options.kill_on_drop` says.
// Runs on the calling coroutine's executor. Safe to call from many coroutines at once.
boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options, Deadline deadline);
boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options,
                                                                               std::chrono::milliseconds limit);

namespace detail {
struct ChildState;
}

// A running child for streaming use: write its stdin, read its stdout as it comes, wait for it.
// Captured stderr is read in the background from the start (so the child never stalls on it)
// and can be fetched at any time.
//
// Ownership: move-only; the Child owns the process. Destroying it (or moving another Child into
// it) lets go of the process: with kill_on_drop the group gets SIGKILL; either way the process
// is reaped in the background once it ends and its captured pipes are drained and closed.
//
// Thread-safety: one owner at a time; at most one operation of each kind (write, read, wait) in
// flight. Every asynchronous operation honours per-operation cancellation (so it can be raced
// with core::first_of / core::with_deadline) and resumes the caller on its own executor.
// A Child must not outlive the io_context of the executor it was spawned on. Until the Child is
// destroyed an exited child stays a zombie (so a group kill can never hit a reused pid).
class Child {
 public:
  // Starts the child; its pipes and timers use `executor`. Error: the OS error text (a program
  // that cannot be found gives "No such file or directory (os error 2)").
  static std::expected<Child, std::string> spawn(const boost::asio::any_io_executor& executor,
                                                 const ProcessOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;

  // Writes all of `data` to the piped stdin, repeating partial writes, until `deadline`.
  // Error: Kind::io with the OS error text ("Broken pipe (os error 32)" when the child closed
  // its end), or Kind::timeout. Also Kind::io when stdin is not a pipe or already closed.
  boost::asio::awaitable<std::expected<void, ProcessError>> write_stdin(std::string_view data, Deadline deadline);
  // Closes the piped stdin so that the child sees the end of its input. Idempotent.
  void close_stdin();

  bool has_stdout() const;
  // The next bytes of stdout as they arrive (at most 8 KiB); an empty text at the end of the
  // output. Error: the OS error text.
  boost::asio::awaitable<std::expected<std::string, std::string>> read_chunk();
  // The next line of stdout without its line feed (and a carriage return before it); the last
  // line counts without a line feed; none at the end of the output. Bytes are not checked for
  // UTF-8. Error: the OS error text. Do not mix with read_chunk.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_line();

  // The stderr collected so far (raw bytes).
  std::string stderr_so_far() const;

  // Waits for the child to end. Error: Kind::timeout when `deadline` passes first (the child
  // is not touched), Kind::io when the wait fails.
  boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait(Deadline deadline);
  boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();

  // Waits, until `deadline`, for the child to end and for stdout (when captured and not yet
  // read to the end by read_chunk/read_line) and stderr to reach their ends; returns all of it.
  // stdin is closed first. On Kind::timeout the child is not touched.
  boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> collect(Deadline deadline);

  // SIGKILL to the child's process group. Does not wait; pair with wait(). Error: the OS error
  // text (a group that is already gone is not an error).
  std::expected<void, std::string> kill();

  // The status once the child has ended, without waiting.
  std::optional<ExitStatus> try_status() const;

 private:
  explicit Child(std::shared_ptr<detail::ChildState> state);
  void release();
  std::shared_ptr<detail::ChildState> state_;
};

}  // namespace ondrel::core
