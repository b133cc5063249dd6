#include "process/child.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/allocator.h"
#include "core/detail/wait_queue.h"
#include "core/files.h"
#include "core/select.h"
#include "core/text.h"
#include "process/spawn.h"

namespace ondrel::process {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kReadChunk = 8192;
// Lines are read ahead in pieces of a whole pipe buffer: a tool that writes fast is read with
// few wake-ups.
constexpr std::size_t kLineChunk = 65536;
// Standard error is read in pieces of a whole pipe buffer: a flood is drained with few wake-ups.
constexpr std::size_t kStderrChunk = 65536;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return core::os_error_text(ec.value());
  }
  return ec.message();
}

std::optional<ExitStatus> status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{info.si_status, 0};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{0, info.si_status};
    default: return std::nullopt;
  }
}

}  // namespace

std::string stderr_cut_notice(std::uint64_t dropped) {
  return "\n\u2026 [" + std::to_string(dropped) + " more bytes of standard error not kept]";
}

std::string stdout_too_large_text(std::uint64_t printed, std::size_t limit) {
  return "Output too large: the tool printed " + std::to_string(printed) + " bytes on standard output; the limit is " +
         std::to_string(limit) + " bytes";
}

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

namespace detail {

// Shared between the owning Child and the background tasks (stderr drain, exit watch, stdout
// drain after release). Fields marked (m) are guarded by `mutex`; the descriptors are each used
// by one party at a time, as noted.
struct ChildState {
  ChildState(asio::any_io_executor ex, pid_t p, const ProcessOptions& options, std::array<ino_t, 2> pipes)
      : executor(std::move(ex)),
        pid(p),
        kill_on_drop(options.kill_on_drop),
        stdout_limit(options.stdout_limit),
        output_pipes(pipes) {}

  asio::any_io_executor executor;
  const pid_t pid;
  const bool kill_on_drop;
  const std::size_t stdout_limit;
  const std::array<ino_t, 2> output_pipes;  // of stdout and stderr, for kill_pipe_holders

  std::optional<stream_descriptor> stdin_pipe;   // owner only
  std::optional<stream_descriptor> stdout_pipe;  // owner, then the stdout drain after release
  std::string stdout_buffer;                     // owner: bytes read ahead by wait_line
  std::size_t stdout_start = 0;                  // owner: where the bytes not yet taken begin
  std::size_t stdout_scanned = 0;                // owner: bytes before it hold no '\n' not taken
  bool stdout_ended = false;                     // owner
  std::uint64_t stdout_read = 0;                 // owner: bytes read from the pipe so far
  bool stdout_too_large = false;                 // owner: past stdout_limit, the rest is dropped
  std::optional<stream_descriptor> stderr_pipe;  // stderr drain only
  std::optional<stream_descriptor> pidfd;        // exit watch only

  mutable std::mutex mutex;
  std::string stderr_bytes;             // (m) the kept first part
  bool stderr_full = false;             // (m) the first part is complete
  std::uint64_t stderr_dropped = 0;     // (m) bytes read after it and not kept
  bool stderr_ended = false;            // (m) true also when stderr is not captured
  core::detail::WaitQueue stderr_waiters;             // (m)
  std::optional<ExitStatus> status;     // (m)
  std::optional<std::string> wait_err;  // (m)
  core::detail::WaitQueue exit_waiters;               // (m)
  bool stdout_done = false;             // (m) stdout reached its end, or is not captured
  core::detail::WaitQueue output_waiters;             // (m) woken when stdout or stderr ends
  bool released = false;                // (m) the owner let go
  bool reaped = false;                  // (m)
  // (m) the exit is known but the outputs are still open: the zombie keeps the group id ours
  // until the outputs ended or their holders were killed (settle_outputs).
  bool reap_held = false;

  bool exit_known() const { return status.has_value() || wait_err.has_value(); }
  bool outputs_ended() const { return stdout_done && stderr_ended; }

  // SIGKILL to the group and to whatever else holds the outputs open.
  void kill_all() const {
    ::kill(-pid, SIGKILL);
    kill_pipe_holders(output_pipes);
  }

  // Collects the zombie. Called once, after the exit is known, only when the owner has let go:
  // until then the zombie keeps the process-group id ours, so a group kill cannot hit a
  // stranger that reused the number.
  void reap() {
    forget_child(pid);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    pidfd.reset();
  }
};

}  // namespace detail

using detail::ChildState;

namespace {

// Records that stdout reached its end, for settle_outputs.
void note_stdout_ended(ChildState& s) {
  s.stdout_ended = true;
  core::detail::Wakeups wake;
  std::lock_guard lock(s.mutex);
  s.stdout_done = true;
  s.output_waiters.wake_all(wake);
}

// The bytes read ahead and not yet taken, leaving the buffer empty.
std::string take_rest(ChildState& s) {
  std::string rest = std::exchange(s.stdout_buffer, {});
  if (s.stdout_start > 0) rest.erase(0, s.stdout_start);
  s.stdout_start = s.stdout_scanned = 0;
  return rest;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the kept part `kept` ends when `next` is the first byte left out: a UTF-8 character
// that `next` continues is left out whole (at most three bytes back); other bytes are kept
// as they are.
std::size_t end_of_whole_characters(std::string_view kept, char next) {
  if (!is_continuation_byte(next)) return kept.size();
  for (std::size_t back = 1; back <= 3 && back <= kept.size(); ++back) {
    const char c = kept[kept.size() - back];
    if (!is_continuation_byte(c)) return static_cast<unsigned char>(c) >= 0xC0 ? kept.size() - back : kept.size();
  }
  return kept.size();
}

// Counts `n` bytes read from stdout; once they pass the limit, what was read ahead is freed
// and true is returned: the owner's reads then only drop the rest (drop_stdout).
bool counted_past_limit(ChildState& s, std::size_t n) {
  s.stdout_read += n;
  if (!s.stdout_too_large && s.stdout_read > s.stdout_limit) {
    s.stdout_too_large = true;
    std::string().swap(s.stdout_buffer);
    s.stdout_start = s.stdout_scanned = 0;
    // The run has failed: a tool printing on would otherwise be read to its end, which may be
    // never.
    if (s.kill_on_drop) s.kill_all();
  }
  return s.stdout_too_large;
}

// Reads stdout to its end without keeping any of it; the error tells how much was printed.
// A cancelled drop leaves the count for the next read to go on with.
asio::awaitable<std::string> drop_stdout(ChildState& s) {
  std::vector<char> buf(kLineChunk);
  while (s.stdout_pipe && !s.stdout_ended) {
    auto [ec, n] = co_await s.stdout_pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    s.stdout_read += n;
    if (ec == asio::error::eof) {
      note_stdout_ended(s);
    } else if (ec) {
      co_return error_text(ec);
    }
  }
  co_return stdout_too_large_text(s.stdout_read, s.stdout_limit);
}

// Keeps what fits of `piece` in the first part of standard error and counts the rest.
void keep_stderr(ChildState& state, std::string_view piece) {
  std::string& kept = state.stderr_bytes;
  if (!state.stderr_full) {
    const std::size_t room = kKeptStderrBytes - kept.size();
    if (piece.size() <= room) {
      kept.append(piece);
      return;
    }
    kept.append(piece.substr(0, room));
    piece.remove_prefix(room);
    const std::size_t end = end_of_whole_characters(kept, piece.front());
    state.stderr_dropped = kept.size() - end;
    kept.resize(end);
    state.stderr_full = true;
  }
  state.stderr_dropped += piece.size();
}

asio::awaitable<void> drain_stderr(std::shared_ptr<ChildState> state) {
  std::vector<char> buf(kStderrChunk);
  for (;;) {
    auto [ec, n] = co_await state->stderr_pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    core::detail::Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (n > 0) keep_stderr(*state, std::string_view(buf.data(), n));
    if (ec) {
      state->stderr_ended = true;
      state->stderr_pipe.reset();
      state->stderr_waiters.wake_all(wake);
      state->output_waiters.wake_all(wake);
      break;
    }
  }
}

// Reads and discards stdout once the owner has let go, so the child never blocks on it.
asio::awaitable<void> drain_stdout(std::shared_ptr<ChildState> state) {
  std::array<char, kReadChunk> buf;
  for (;;) {
    auto [ec, n] = co_await state->stdout_pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  state->stdout_pipe.reset();
  note_stdout_ended(*state);
}

// Parks until `ready(state)` holds, woken through the state's queue `waiters`.
template <typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<ChildState> state, core::detail::WaitQueue ChildState::*waiters,
                                 Ready ready) {
  auto* s = state.get();
  auto ec = co_await core::detail::park(state, s->mutex, s->*waiters, [s, ready] { return ready(*s); });
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> wait_outputs_ended(std::shared_ptr<ChildState> state) {
  return wait_until(std::move(state), &ChildState::output_waiters, [](const ChildState& s) { return s.outputs_ended(); });
}

asio::awaitable<void> wait_exit_known(std::shared_ptr<ChildState> state) {
  return wait_until(std::move(state), &ChildState::exit_waiters, [](const ChildState& s) { return s.exit_known(); });
}

asio::awaitable<void> wait_stderr_ended(std::shared_ptr<ChildState> state) {
  return wait_until(std::move(state), &ChildState::stderr_waiters, [](const ChildState& s) { return s.stderr_ended; });
}

// After the child itself exited: its outputs get kOutputsAfterExit to end; then whatever still
// holds them open (a child of its own, maybe in a session of its own) is killed with the group,
// so that the reads end on what came.
asio::awaitable<void> settle_outputs(std::shared_ptr<ChildState> state) {
  auto waiting = wait_outputs_ended(state);
  const bool ended = co_await core::with_deadline(std::move(waiting), core::deadline_after(kOutputsAfterExit));
  if (!ended) state->kill_all();
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildState> state) {
  siginfo_t info{};
  int rc = 0;
  int err = 0;
  boost::system::error_code ec;
  for (;;) {
    std::tie(ec) = co_await state->pidfd->async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // Look without collecting: the zombie is reaped only once the owner lets go. Never block
    // here: the reactor can report a descriptor ready before the exit (an event of a closed
    // pidfd whose number came back), and a blocking wait would then hold this strand, and with
    // it the reads that would stop the child, for good.
    info = {};
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    err = errno;
    if (ec || rc != 0 || info.si_pid != 0) break;
  }
  core::detail::Wakeups wake;
  bool reap_now = false;
  bool hold = false;
  {
    std::lock_guard lock(state->mutex);
    if (rc == 0 && status_from(info)) {
      state->status = status_from(info);
    } else {
      state->wait_err = rc != 0 ? core::os_error_text(err) : (ec ? error_text(ec) : std::string("unknown child state"));
    }
    state->exit_waiters.wake_all(wake);
    hold = state->reap_held = state->kill_on_drop && !state->outputs_ended();
    if (state->released && !state->reaped && !hold) reap_now = state->reaped = true;
  }
  wake.deliver();  // now: the outputs may take a while to settle
  if (reap_now) state->reap();
  if (!hold) co_return;
  co_await settle_outputs(state);
  {
    std::lock_guard lock(state->mutex);
    state->reap_held = false;
    reap_now = state->released && !state->reaped;
    if (reap_now) state->reaped = true;
  }
  if (reap_now) state->reap();
}

std::expected<ExitStatus, ProcessError> known_exit(const ChildState& s) {
  std::lock_guard lock(s.mutex);
  if (s.status) return *s.status;
  return std::unexpected(ProcessError::io_failure(s.wait_err.value_or("unknown child state")));
}

// Reads stdout to its end, then waits for the end of stderr and the exit.
asio::awaitable<std::expected<std::string, std::string>> collect_all(Child& child, std::shared_ptr<ChildState> state) {
  auto out = co_await child.read_to_end();
  if (!out) co_return out;
  co_await wait_stderr_ended(state);
  co_await wait_exit_known(state);
  co_return out;
}

template <typename Fn>
void start_background(const std::shared_ptr<ChildState>& state, Fn fn) {
  // The tasks record their own outcome in the state; nothing can escape them but bad_alloc.
  asio::co_spawn(state->executor, fn(state), asio::detached);
}

}  // namespace

Child::Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&& o) noexcept : state_(std::move(o.state_)) {}
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
Child::~Child() { release(); }

void Child::release() {
  if (!state_) return;
  auto state = std::move(state_);
  // Kill before marking released: the zombie, reaped only afterwards, keeps the group id ours.
  if (state->kill_on_drop) ::kill(-state->pid, SIGKILL);
  state->stdin_pipe.reset();
  if (state->stdout_pipe && !state->stdout_ended) {
    start_background(state, drain_stdout);
  } else {
    state->stdout_pipe.reset();
  }
  bool reap_now = false;
  {
    std::lock_guard lock(state->mutex);
    state->released = true;
    if (state->exit_known() && !state->reaped && !state->reap_held) reap_now = state->reaped = true;
  }
  if (reap_now) state->reap();
  // The owner's texts of that output are gone by now (declared after the Child, or freed).
  if (state->stdout_too_large) core::give_back_free_memory();
}

std::expected<Child, std::string> Child::spawn(const asio::any_io_executor& executor, const ProcessOptions& options) {
  auto spawned = detail::spawn_process(options);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto state = std::make_shared<ChildState>(executor, spawned->pid, options, spawned->output_pipes);
  state->pidfd.emplace(executor, spawned->pidfd.release());
  auto& [stdin_end, stdout_end, stderr_end] = spawned->pipes;
  if (stdin_end) state->stdin_pipe.emplace(executor, stdin_end.release());
  if (stdout_end) {
    state->stdout_pipe.emplace(executor, stdout_end.release());
  } else {
    state->stdout_done = true;
  }
  if (stderr_end) {
    state->stderr_pipe.emplace(executor, stderr_end.release());
  } else {
    state->stderr_ended = true;
  }
  start_background(state, watch_exit);
  if (state->stderr_pipe) start_background(state, drain_stderr);
  return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

asio::awaitable<std::expected<void, ProcessError>> Child::write_stdin(std::string_view data, core::Deadline deadline) {
  if (!state_->stdin_pipe) co_return std::unexpected(ProcessError::io_failure(core::os_error_text(EBADF)));
  auto write = asio::async_write(*state_->stdin_pipe, asio::buffer(data.data(), data.size()),
                                 asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await core::with_deadline(std::move(write), deadline);
  if (!outcome) co_return std::unexpected(ProcessError::deadline_passed());
  auto [ec, n] = *outcome;
  if (ec) co_return std::unexpected(ProcessError::io_failure(error_text(ec)));
  co_return std::expected<void, ProcessError>{};
}

void Child::close_stdin() { state_->stdin_pipe.reset(); }

bool Child::has_stdout() const { return state_->stdout_pipe.has_value(); }

asio::awaitable<std::expected<std::string, std::string>> Child::read_chunk() {
  auto& s = *state_;
  if (s.stdout_too_large) co_return std::unexpected(co_await drop_stdout(s));
  if (s.stdout_start < s.stdout_buffer.size()) co_return take_rest(s);
  if (!s.stdout_pipe || s.stdout_ended) co_return std::string();
  std::string chunk(kReadChunk, '\0');
  auto [ec, n] = co_await s.stdout_pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  chunk.resize(n);
  if (counted_past_limit(s, n)) {
    // Not dropped here: the caller may hold what it read so far and free it first.
    if (ec == asio::error::eof) note_stdout_ended(s);
    co_return std::unexpected(stdout_too_large_text(s.stdout_read, s.stdout_limit));
  }
  if (ec == asio::error::eof) {
    note_stdout_ended(s);
    co_return std::string();
  }
  if (ec) co_return std::unexpected(error_text(ec));
  co_return chunk;
}

asio::awaitable<std::expected<void, std::string>> Child::wait_line() {
  auto& s = *state_;
  for (;;) {
    if (s.stdout_too_large) co_return std::unexpected(co_await drop_stdout(s));
    // Bytes already looked at hold no line feed; each byte is scanned once, however long the
    // line and however often the wait is cancelled.
    if (s.stdout_buffer.find('\n', std::max(s.stdout_scanned, s.stdout_start)) != std::string::npos) {
      co_return std::expected<void, std::string>{};
    }
    s.stdout_scanned = s.stdout_buffer.size();
    if (!s.stdout_pipe || s.stdout_ended) co_return std::expected<void, std::string>{};
    std::array<char, kLineChunk> buf;
    auto [ec, n] = co_await s.stdout_pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (counted_past_limit(s, n)) {
      if (ec == asio::error::eof) note_stdout_ended(s);
      continue;
    }
    // Kept before anything else can happen: the bytes are out of the pipe now.
    core::append_growing(s.stdout_buffer, std::string_view(buf.data(), n));
    if (ec == asio::error::eof) {
      note_stdout_ended(s);
    } else if (ec) {
      co_return std::unexpected(error_text(ec));
    }
  }
}

std::optional<std::string> Child::take_line() {
  auto& s = *state_;
  const auto nl = s.stdout_buffer.find('\n', std::max(s.stdout_start, std::min(s.stdout_scanned, s.stdout_buffer.size())));
  if (nl != std::string::npos) {
    std::string line;
    if (s.stdout_start == 0 && nl >= kLineChunk && s.stdout_buffer.size() - (nl + 1) < nl) {
      // A long line that fills most of the buffer: the buffer becomes the line, and only what
      // was read after it is copied.
      line = std::exchange(s.stdout_buffer, s.stdout_buffer.substr(nl + 1));
      line.resize(nl);
      s.stdout_start = s.stdout_scanned = 0;
    } else {
      line = s.stdout_buffer.substr(s.stdout_start, nl - s.stdout_start);
      // Taken lines are dropped from the front only once they are half the buffer, so that
      // taking a line costs its own length, not the length of what was read after it.
      s.stdout_start = s.stdout_scanned = nl + 1;
      if (s.stdout_start == s.stdout_buffer.size()) {
        s.stdout_buffer.clear();
        s.stdout_start = s.stdout_scanned = 0;
      } else if (s.stdout_start > s.stdout_buffer.size() / 2) {
        s.stdout_buffer.erase(0, s.stdout_start);
        s.stdout_start = s.stdout_scanned = 0;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (s.stdout_pipe && !s.stdout_ended) return std::nullopt;
  if (s.stdout_start == s.stdout_buffer.size()) return std::nullopt;
  return take_rest(s);
}

asio::awaitable<std::expected<std::string, std::string>> Child::read_to_end() {
  std::string out;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk && state_->stdout_too_large) {
      std::string().swap(out);  // freed before the rest is read and dropped
      co_return std::unexpected(co_await drop_stdout(*state_));
    }
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return out;
    out += *chunk;
  }
}

std::string Child::stderr_so_far() const {
  std::lock_guard lock(state_->mutex);
  if (state_->stderr_dropped == 0) return state_->stderr_bytes;
  return state_->stderr_bytes + stderr_cut_notice(state_->stderr_dropped);
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait(core::Deadline deadline) {
  auto waiting = wait_exit_known(state_);
  if (!co_await core::with_deadline(std::move(waiting), deadline)) co_return std::unexpected(ProcessError::deadline_passed());
  co_return known_exit(*state_);
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  co_await wait_exit_known(state_);
  co_return known_exit(*state_);
}

asio::awaitable<std::expected<ProcessOutput, ProcessError>> Child::collect(core::Deadline deadline) {
  close_stdin();
  auto collecting = collect_all(*this, state_);
  auto outcome = co_await core::with_deadline(std::move(collecting), deadline);
  if (!outcome) co_return std::unexpected(ProcessError::deadline_passed());
  if (!*outcome) co_return std::unexpected(ProcessError::io_failure(outcome->error()));
  auto status = known_exit(*state_);
  if (!status) co_return std::unexpected(status.error());
  co_return ProcessOutput{*status, std::move(**outcome), stderr_so_far(), std::nullopt};
}

std::expected<void, std::string> Child::kill() {
  if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(core::os_error_text(errno));
  return {};
}

}  // namespace ondrel::process
