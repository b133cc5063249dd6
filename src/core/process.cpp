/*
 * Runs child processes, each leading its own process group, and offers their pipes and exit as
 * coroutines. A spawn resolves the program, makes the pipes, starts the child and shares one state
 * between the owning Child and background tasks that drain stderr and watch a pidfd. Those tasks
 * publish under the state's mutex and wake parked waiters, while stdin and stdout belong to the
 * owner until it lets go. The zombie is collected once the exit is known and the owner has
 * released, by whichever side comes second. The run functions put spawn, feeding, reading and
 * collecting under one deadline.
 */
#include "core/process.h"
#include "core/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/detail/wait_queue.h"
#include "core/files.h"
#include "core/select.h"

extern char** environ;

namespace ondrel::core {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kReadChunk = 8192;

// System errors go through os_error_text, so they read like the errno failures reported elsewhere
// here; other categories, such as asio's end of file, supply their own message.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

ProcessError io_error(std::string message) { return ProcessError{ProcessError::Kind::io, std::move(message)}; }
ProcessError timeout_error() { return ProcessError{ProcessError::Kind::timeout, "deadline passed"}; }

struct Pipe {
  Fd read;
  Fd write;
};

// Keeps a pipe end off 0-2: in an agent started with a standard stream closed, a pipe could
// land there and be overwritten by another stream's dup2 in the child.
std::expected<Fd, int> above_stdio(Fd fd) {
  // Descriptor 5 is returned as it is; descriptor 1 is duplicated to the lowest free number from 3
  // up, with close-on-exec set on the copy.
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return Fd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // The flag is set as the pipe is created, so a child started by another thread at that moment
  // cannot inherit an end across its exec and hold back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Both raw descriptors get an owner before either result is checked, so a failure on one does
  // not leave the other a bare number.
  auto read = above_stdio(Fd(fds[0]));
  auto write = above_stdio(Fd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// The child's environment as "NAME=value" entries, edits applied.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  // An entry without '=' counts as all name, because substr accepts npos as a length.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // The order decides conflicts: removals come first, then path_env, then env_set. A name both
  // removed and set ends up set, and a PATH in env_set replaces path_env.
  for (const auto& name : options.env_remove) drop(name);
  if (options.path_env) {
    drop("PATH");
    env.push_back("PATH=" + *options.path_env);
  }
  for (const auto& [name, value] : options.env_set) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // For PATH, "PATH=/bin" matches and "PATHS=x" does not. The size test keeps the index of '='
    // in range, and "PATH=" yields an empty value, not none.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  // A directory can carry execute permission too, hence the test for a regular file; stat follows
  // symbolic links, so a link to a program passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program given by name is looked up in the PATH the child gets (execvp's default when it
// gets none), so that a replaced PATH decides which tool runs.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  // A name with a slash skips the search and is not checked here; if it is missing, posix_spawn
  // reports that.
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_value(env, "PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  // The <= lets an empty last entry be tried: for "/bin:" the second round starts at 5, the size,
  // and looks in ".". For "/bin" it would start at 5, past the size of 4, and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

// si_status holds the exit code or the signal number depending on si_code: exit 3 becomes {3, 0}
// and a SIGKILL becomes {0, 9}. Other codes are no end of the process and give none.
std::optional<ExitStatus> status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus{info.si_status, 0};
    case CLD_KILLED:
    case CLD_DUMPED: return ExitStatus{0, info.si_status};
    default: return std::nullopt;
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  // sigabbrev_np returns null for a number it has no name for, which then stands alone; signal 9
  // reads "signal: 9 (SIGKILL)".
  if (const char* abbrev = ::sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// Process-wide: a write to a child that has closed its stdin then fails with EPIPE, which
// write_stdin returns as an error, instead of ending this process. Spawned children get the
// default action back.
void ignore_sigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

namespace detail {

// Shared between the owning Child and the background tasks (stderr drain, exit watch, stdout
// drain after release). Fields marked (m) are guarded by `mutex`; the descriptors are each used
// by one party at a time, as noted.
struct ChildState {
  ChildState(asio::any_io_executor ex, pid_t p, bool kill) : executor(std::move(ex)), pid(p), kill_on_drop(kill) {}

  // Kept so that release() can still start the stdout drain.
  asio::any_io_executor executor;
  // Also the id of the child's process group, so -pid addresses the child with its descendants in
  // that group.
  const pid_t pid;
  const bool kill_on_drop;

  std::optional<stream_descriptor> stdin_pipe;   // owner only
  std::optional<stream_descriptor> stdout_pipe;  // owner, then the stdout drain after release
  std::string stdout_buffer;                     // owner: bytes read ahead by read_line
  bool stdout_ended = false;                     // owner
  std::optional<stream_descriptor> stderr_pipe;  // stderr drain only
  std::optional<stream_descriptor> pidfd;        // exit watch only

  mutable std::mutex mutex;
  std::string stderr_bytes;             // (m)
  bool stderr_ended = false;            // (m) true also when stderr is not captured
  WaitQueue stderr_waiters;             // (m)
  // watch_exit sets either this or wait_err, once; a failed watch also counts as a known exit, so
  // waiters wake with an error instead of hanging.
  std::optional<ExitStatus> status;     // (m)
  std::optional<std::string> wait_err;  // (m)
  WaitQueue exit_waiters;               // (m)
  bool released = false;                // (m) the owner let go
  // Set under the mutex by the side that finds the exit known and the owner gone, so reap() runs
  // once whichever of watch_exit and release() comes second.
  bool reaped = false;                  // (m)

  // Reads guarded fields, so the caller holds the mutex.
  bool exit_known() const { return status.has_value() || wait_err.has_value(); }

  // Collects the zombie. Called once, after the exit is known, only when the owner has let go:
  // until then the zombie keeps the process-group id ours, so a group kill cannot hit a
  // stranger that reused the number.
  void reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    // The exit watch is past its wait by now, so nothing else uses the descriptor.
    pidfd.reset();
  }
};

}  // namespace detail

using detail::ChildState;

namespace {

// Runs from spawn to the end of stderr, so a child that writes a lot there does not block on a
// full pipe. Its own reference keeps the state alive after the Child is gone.
asio::awaitable<void> drain_stderr(std::shared_ptr<ChildState> state) {
  std::array<char, kReadChunk> buf;
  for (;;) {
    auto [ec, n] = co_await state->stderr_pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Declared ahead of the lock, hence destroyed after the mutex is free again; watch_exit keeps
    // the same order.
    detail::Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (n > 0) state->stderr_bytes.append(buf.data(), n);
    // A read error ends the stream just like end of file; otherwise those waiting for the end of
    // stderr would stay parked.
    if (ec) {
      state->stderr_ended = true;
      state->stderr_pipe.reset();
      state->stderr_waiters.wake_all(wake);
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
}

// A pidfd turns readable when its process exits, so no SIGCHLD handler is needed.
asio::awaitable<void> watch_exit(std::shared_ptr<ChildState> state) {
  auto [ec] = co_await state->pidfd->async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  // Look without collecting: the zombie is reaped only once the owner lets go.
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // Saved at once, because later calls may change errno.
  int err = errno;
  detail::Wakeups wake;
  bool reap_now = false;
  {
    std::lock_guard lock(state->mutex);
    if (rc == 0 && status_from(info)) {
      state->status = status_from(info);
    } else {
      // The reason is the waitid failure if there was one, else the failed wait on the pidfd, else
      // a fixed text for a state that is no exit.
      state->wait_err = rc != 0 ? os_error_text(err) : (ec ? error_text(ec) : std::string("unknown child state"));
    }
    state->exit_waiters.wake_all(wake);
    // With the owner still there, the zombie stays and release() collects it later. The decision
    // is made under the lock and the system call happens after it.
    if (state->released && !state->reaped) reap_now = state->reaped = true;
  }
  if (reap_now) state->reap();
}

template <typename Fn>
void start_background(const std::shared_ptr<ChildState>& state, Fn fn) {
  // The tasks record their own outcome in the state; nothing can escape them but bad_alloc.
  asio::co_spawn(state->executor, fn(state), asio::detached);
}

}  // namespace

Child::Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
// The source is left without a state: it may be destroyed or assigned to, but its other members
// dereference the state unchecked.
Child::Child(Child&& o) noexcept : state_(std::move(o.state_)) {}
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far is let go first; overwriting its state directly would skip the kill
    // and the reaping.
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
Child::~Child() { release(); }

void Child::release() {
  if (!state_) return;
  // Emptying state_ makes a second release, such as the one in the destructor, do nothing.
  auto state = std::move(state_);
  // Kill before marking released: the zombie, reaped only afterwards, keeps the group id ours.
  if (state->kill_on_drop) ::kill(-state->pid, SIGKILL);
  state->stdin_pipe.reset();
  // Closing a stdout that is still open would break the child's next write, so a child left
  // running gets a reader that discards its output.
  if (state->stdout_pipe && !state->stdout_ended) {
    start_background(state, drain_stdout);
  } else {
    state->stdout_pipe.reset();
  }
  bool reap_now = false;
  {
    std::lock_guard lock(state->mutex);
    state->released = true;
    // If the exit is already known, watch_exit has made its decision and will not reap, so it
    // falls to this side.
    if (state->exit_known() && !state->reaped) reap_now = state->reaped = true;
  }
  if (reap_now) state->reap();
}

std::expected<Child, std::string> Child::spawn(const asio::any_io_executor& executor, const ProcessOptions& options) {
  // Built before the lookup, which searches the PATH in this environment.
  std::vector<std::string> env = build_environment(options);
  auto program = resolve_program(options.program, env);
  if (!program) return std::unexpected(os_error_text(program.error()));

  std::vector<char*> argv;
  // The child sees the name as given, while posix_spawn gets the resolved path: "ls" may run
  // /bin/ls with "ls" as argv[0]. These pointers borrow from options and env, which must outlive
  // the posix_spawn call.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Destroys both spawn objects on each of the returns below.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // Parent ends of the pipes, by stream number.
  std::array<Fd, 3> parent_ends;
  // These must stay open until posix_spawn has returned, since the file actions name them by
  // number.
  std::array<Fd, 3> child_ends;
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(os_error_text(p.error()));
        if (stream == 0) {
          child_ends[0] = std::move(p->read);
          parent_ends[0] = std::move(p->write);
        } else {
          child_ends[stream] = std::move(p->write);
          parent_ends[stream] = std::move(p->read);
        }
        // dup2 clears close-on-exec on the copy. The source is above 2, so it differs from the
        // target, and no earlier dup2 has overwritten it.
        posix_spawn_file_actions_adddup2(&actions, child_ends[stream].get(), stream);
        break;
      }
      case Stdio::null:
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::inherit: break;
    }
  }
  // Whatever another part of the agent opened without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  // Ignored signals survive an exec, so without this reset the child would inherit the ignored
  // SIGPIPE.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A signal mask survives an exec too; an empty one keeps signals blocked in the calling thread
  // from staying blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group whose id is the child's pid, which each kill(-pid) here relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes above take effect only with their flags set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // If the parent kept its copy of the write ends, reading stdout or stderr would not reach end of
  // file after the child exits.
  for (auto& fd : child_ends) fd.reset();

  // The child has not been reaped yet, so its pid cannot have been reused, even if it has already
  // exited.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    // No state and no exit watch exist yet for this child, so it is collected right here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(err));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  auto state = std::make_shared<ChildState>(executor, pid, options.kill_on_drop);
  state->pidfd.emplace(executor, pidfd);
  if (parent_ends[0].get() >= 0) state->stdin_pipe.emplace(executor, parent_ends[0].release());
  if (parent_ends[1].get() >= 0) state->stdout_pipe.emplace(executor, parent_ends[1].release());
  if (parent_ends[2].get() >= 0) {
    state->stderr_pipe.emplace(executor, parent_ends[2].release());
  } else {
    // No drain will run to set this, and wait_stderr_ended would otherwise not finish.
    state->stderr_ended = true;
  }
  // The tasks start once the descriptors are in place, since the executor may run them on another
  // thread at once.
  start_background(state, watch_exit);
  if (state->stderr_pipe) start_background(state, drain_stderr);
  return Child(std::move(state));
}

pid_t Child::pid() const { return state_->pid; }

asio::awaitable<std::expected<void, ProcessError>> Child::write_stdin(std::string_view data, Deadline deadline) {
  // Covers a stdin that was not piped as well as one already closed.
  if (!state_->stdin_pipe) co_return std::unexpected(io_error(os_error_text(EBADF)));
  auto write = asio::async_write(*state_->stdin_pipe, asio::buffer(data.data(), data.size()),
                                 asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await with_deadline(std::move(write), deadline);
  // Part of the data may have reached the child by then, so the write cannot simply be repeated.
  if (!outcome) co_return std::unexpected(timeout_error());
  auto [ec, n] = *outcome;
  if (ec) co_return std::unexpected(io_error(error_text(ec)));
  co_return std::expected<void, ProcessError>{};
}

// The child reads end of file once it has taken what is in the pipe. Calling this again, or
// without a piped stdin, does nothing.
void Child::close_stdin() { state_->stdin_pipe.reset(); }

bool Child::has_stdout() const { return state_->stdout_pipe.has_value(); }

// An empty string means the end of stdout, or that it was not piped. Bytes that read_line has read
// ahead come out first, so the two can be mixed without loss or reordering.
asio::awaitable<std::expected<std::string, std::string>> Child::read_chunk() {
  auto& s = *state_;
  if (!s.stdout_buffer.empty()) co_return std::exchange(s.stdout_buffer, {});
  if (!s.stdout_pipe || s.stdout_ended) co_return std::string();
  std::string chunk(kReadChunk, '\0');
  auto [ec, n] = co_await s.stdout_pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  chunk.resize(n);
  if (ec == asio::error::eof) {
    s.stdout_ended = true;
    co_return std::string();
  }
  if (ec) co_return std::unexpected(error_text(ec));
  co_return chunk;
}

// The bytes "a\r\nb" followed by end of file give "a", then "b", then none. A last line without a
// line feed is returned as it stands, even with a trailing carriage return.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> Child::read_line() {
  auto& s = *state_;
  std::size_t scanned = 0;
  for (;;) {
    auto nl = s.stdout_buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = s.stdout_buffer.substr(0, nl);
      s.stdout_buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    // The next search starts at the new bytes, so a line spread over many reads is not scanned
    // from its start each time.
    scanned = s.stdout_buffer.size();
    if (!s.stdout_pipe || s.stdout_ended) {
      if (s.stdout_buffer.empty()) co_return std::nullopt;
      co_return std::exchange(s.stdout_buffer, {});
    }
    std::array<char, kReadChunk> buf;
    auto [ec, n] = co_await s.stdout_pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    s.stdout_buffer.append(buf.data(), n);
    if (ec == asio::error::eof) {
      s.stdout_ended = true;
    } else if (ec) {
      // The partial line stays in stdout_buffer, where a later call finds it.
      co_return std::unexpected(error_text(ec));
    }
  }
}

std::string Child::stderr_so_far() const {
  // Returns a copy, because the drain may append as soon as the lock is gone; the text is complete
  // only after stderr has ended.
  std::lock_guard lock(state_->mutex);
  return state_->stderr_bytes;
}

namespace {

// Finishes at once if the exit is already known, else when watch_exit wakes it. A wait that ends
// with an error, such as a cancellation, throws.
asio::awaitable<void> wait_exit_known(std::shared_ptr<ChildState> state) {
  auto* s = state.get();
  auto ec = co_await detail::park(state, s->mutex, s->exit_waiters, [s] { return s->exit_known(); });
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> wait_stderr_ended(std::shared_ptr<ChildState> state) {
  auto* s = state.get();
  auto ec = co_await detail::park(state, s->mutex, s->stderr_waiters, [s] { return s->stderr_ended; });
  if (ec) throw boost::system::system_error(ec);
}

// Called after wait_exit_known has completed, so status or wait_err is set.
std::expected<ExitStatus, ProcessError> known_exit(const ChildState& s) {
  std::lock_guard lock(s.mutex);
  if (s.status) return *s.status;
  return std::unexpected(io_error(s.wait_err.value_or("unknown child state")));
}

}  // namespace

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait(Deadline deadline) {
  auto waiting = wait_exit_known(state_);
  // A time-out ends the waiting, not the child, which keeps running and can be waited for again.
  if (!co_await with_deadline(std::move(waiting), deadline)) co_return std::unexpected(timeout_error());
  co_return known_exit(*state_);
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  co_await wait_exit_known(state_);
  co_return known_exit(*state_);
}

namespace {

// Reads stdout to its end, then waits for the end of stderr and the exit.
asio::awaitable<std::expected<std::string, std::string>> collect_all(Child& child, std::shared_ptr<ChildState> state) {
  std::string out;
  for (;;) {
    auto chunk = co_await child.read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    out += *chunk;
  }
  // Needed besides the exit, since stderr bytes may still sit in the pipe then. A descendant that
  // keeps stderr open prolongs this wait.
  co_await wait_stderr_ended(state);
  co_await wait_exit_known(state);
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<ProcessOutput, ProcessError>> Child::collect(Deadline deadline) {
  // A child that reads its input to the end would otherwise not finish.
  close_stdin();
  auto collecting = collect_all(*this, state_);
  auto outcome = co_await with_deadline(std::move(collecting), deadline);
  if (!outcome) co_return std::unexpected(timeout_error());
  // The outer result tells of the deadline, the inner one of a failed read of stdout.
  if (!*outcome) co_return std::unexpected(io_error(outcome->error()));
  auto status = known_exit(*state_);
  if (!status) co_return std::unexpected(status.error());
  co_return ProcessOutput{*status, std::move(**outcome), stderr_so_far(), std::nullopt};
}

std::expected<void, std::string> Child::kill() {
  // ESRCH means that the group is already gone, which counts as success.
  if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error_text(errno));
  return {};
}

std::optional<ExitStatus> Child::try_status() const {
  // None while the child runs, and also when watching it failed; wait() returns that error.
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

namespace {

asio::awaitable<std::optional<std::string>> feed_stdin(Child& child, const std::string& data, bool piped) {
  std::optional<std::string> error;
  if (piped && !data.empty()) {
    auto written = co_await child.write_stdin(data, Deadline::max());
    // Returned as a value, not as a failure of the run: a child may well exit without reading all
    // its input, and its output still counts.
    if (!written) error = written.error().message;
  }
  child.close_stdin();
  co_return error;
}

asio::awaitable<std::expected<std::string, std::string>> read_stdout(Child& child) {
  std::string out;
  for (;;) {
    auto chunk = co_await child.read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return out;
    out += *chunk;
  }
}

asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_child(Child& child, const ProcessOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  // stdin is written while stdout is read (and stderr drains in the background), so a child
  // that floods its output before reading its input cannot deadlock the run.
  auto feeding = feed_stdin(child, options.stdin_data, options.stdin_mode == Stdio::pipe);
  auto reading = read_stdout(child);
  // Both must finish before this resumes, and neither reports failure by throwing on an I/O error,
  // so a broken stdin does not cut the reading short.
  auto [stdin_error, out] = co_await (std::move(feeding) && std::move(reading));
  if (!out) co_return std::unexpected(io_error(out.error()));
  // Stdout is at its end by now, so this waits for stderr and the exit; the empty stdout it
  // returns is then replaced by the bytes read above.
  auto rest = co_await child.collect(Deadline::max());
  if (!rest) co_return std::unexpected(rest.error());
  rest->stdout_bytes = std::move(*out);
  rest->stdin_error = std::move(stdin_error);
  co_return std::move(*rest);
}

}  // namespace

// The options are taken by value because run_child refers to them across suspensions, when a
// caller's temporary could be gone.
asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options, Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto spawned = Child::spawn(executor, options);
  if (!spawned) co_return std::unexpected(ProcessError{ProcessError::Kind::spawn, spawned.error()});
  Child child = std::move(*spawned);
  // On a time-out `child` goes out of scope here: killed with its group, or left running.
  auto running = run_child(child, options);
  auto outcome = co_await with_deadline(std::move(running), deadline);
  if (!outcome) co_return std::unexpected(timeout_error());
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options,
                                                                        std::chrono::milliseconds limit) {
  // Fixed before the spawn, so the limit covers starting the child as well.
  auto deadline = deadline_after(limit);
  co_return co_await run_process(std::move(options), deadline);
}

}  // namespace ondrel::core
