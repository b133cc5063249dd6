#pragma once
// A running child of the child-process layer (process/process.h), how it ended and what it
// printed. See process.h for what every child is guaranteed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/deadline.h"
#include "process/process_options.h"

namespace ondrel::process {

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
  // Kind::timeout of run_process: the standard error the child had written by the deadline,
  // kept as ProcessOutput::stderr_bytes (a tool held up by its own retries says why there).
  std::string stderr_bytes{};

  static ProcessError io_failure(std::string message) { return {Kind::io, std::move(message)}; }
  static ProcessError deadline_passed() { return {Kind::timeout, "deadline passed"}; }
};

// How much of a child's captured standard error is kept: its first part, up to this many
// bytes (cut back to a character boundary when it is UTF-8). The rest is read and dropped, so
// a tool flooding its error output costs no memory; the kept text then ends in the notice of
// stderr_cut_notice.
inline constexpr std::size_t kKeptStderrBytes = 1 << 20;

// "\n… [<dropped> more bytes of standard error not kept]"
std::string stderr_cut_notice(std::uint64_t dropped);

// How long the captured outputs of a child stopped on drop (ProcessOptions::kill_on_drop) may
// stay open after the child itself exited. Past it whatever still holds them (a descendant, also
// one in a session of its own) is killed with the group, and the reads end on what came.
inline constexpr std::chrono::milliseconds kOutputsAfterExit{1500};

// The error of the stdout reads of a child that printed more than its ProcessOptions::
// stdout_limit: "Output too large: the tool printed <printed> bytes on standard output; the
// limit is <limit> bytes".
std::string stdout_too_large_text(std::uint64_t printed, std::size_t limit);

// What run_process collected from a child that ended before the deadline.
struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes; the caller decodes (core::utf8_lossy)
  // Raw bytes: the first part of standard error (kKeptStderrBytes), then, when more came, the
  // notice of how much was dropped.
  std::string stderr_bytes;
  // The OS error text when writing `stdin_data` failed (typically "Broken pipe (os error 32)"
  // for a child that exited without reading it); the run still collected the outputs.
  std::optional<std::string> stdin_error;
};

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
// Standard output is bounded by ProcessOptions::stdout_limit over the whole run: past it, what
// was read ahead is freed, a child stopped on drop is killed with its group and whatever holds
// its outputs, the rest is read and dropped up to its end, and every stdout read fails with
// stdout_too_large_text (a read_chunk that passes the limit fails at once, with the count so
// far; the next one drops the rest and tells the whole count).
//
// A child stopped on drop whose outputs stay open kOutputsAfterExit after it exited has them
// closed by killing its group and their holders: a child of the tool that still holds them
// cannot keep the reads (and the run) going.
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
  boost::asio::awaitable<std::expected<void, ProcessError>> write_stdin(std::string_view data, core::Deadline deadline);
  // Closes the piped stdin so that the child sees the end of its input. Idempotent.
  void close_stdin();

  bool has_stdout() const;
  // The next bytes of stdout as they arrive (at most 8 KiB); an empty text at the end of the
  // output. Error: the OS error text.
  boost::asio::awaitable<std::expected<std::string, std::string>> read_chunk();
  // Lines of stdout, read in two steps so that a read can lose a race without losing a line.
  // Do not mix with read_chunk.
  // Reads until a whole line, or the end of the output, is buffered, without taking it: a wait
  // that is cancelled (it lost a race) leaves whatever it read in the buffer for the next one.
  // Error: the OS error text.
  boost::asio::awaitable<std::expected<void, std::string>> wait_line();
  // The line wait_line made ready, without its line feed (and a carriage return before it);
  // the last line counts without a line feed. Bytes are not checked for UTF-8. None at the
  // end of the output, and none when no whole line is buffered yet and the output has not
  // ended.
  std::optional<std::string> take_line();
  // The rest of stdout, up to its end, in one text (read_chunk until the end).
  boost::asio::awaitable<std::expected<std::string, std::string>> read_to_end();

  // The stderr collected so far (raw bytes), kept and marked as ProcessOutput::stderr_bytes.
  std::string stderr_so_far() const;

  // Waits for the child to end. Error: Kind::timeout when `deadline` passes first (the child
  // is not touched), Kind::io when the wait fails.
  boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait(core::Deadline deadline);
  boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();

  // Waits, until `deadline`, for the child to end and for stdout (when captured and not yet
  // read to its end) and stderr to reach their ends; returns all of it. stdin is closed first.
  // On Kind::timeout the child is not touched.
  boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> collect(core::Deadline deadline);

  // SIGKILL to the child's process group. Does not wait; pair with wait(). Error: the OS error
  // text (a group that is already gone is not an error).
  std::expected<void, std::string> kill();

 private:
  explicit Child(std::shared_ptr<detail::ChildState> state);
  void release();
  std::shared_ptr<detail::ChildState> state_;
};

}  // namespace ondrel::process
