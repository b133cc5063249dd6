#include "process/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/files.h"
#include "process/process.h"

extern char** environ;

namespace ondrel::process {
namespace detail {
namespace {

struct Pipe {
  core::Fd read;
  core::Fd write;
};

// Keeps a pipe end off 0-2: in an agent started with a standard stream closed, a pipe could
// land there and be overwritten by another stream's dup2 in the child.
std::expected<core::Fd, int> above_stdio(core::Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return core::Fd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read = above_stdio(core::Fd(fds[0]));
  auto write = above_stdio(core::Fd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// The child's environment as "NAME=value" entries, edits applied.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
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
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program given by name is looked up in the PATH the child gets (execvp's default when it
// gets none), so that a replaced PATH decides which tool runs.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_value(env, "PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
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

// What the child does between vfork and exec, all of it prepared by the parent: the child only
// makes system calls (it shares the parent's memory until it execs).
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> streams{};       // per stream: a descriptor to put there, kKeep or kNull
  const char* working_dir = nullptr;  // none: the agent's own
  std::array<int, 32> ignored{};      // signals the agent ignores, back to default in the child
  std::size_t ignored_count = 0;
  pid_t parent = 0;
  int error_fd = -1;  // the write end of the pipe that carries an errno back
  bool outlives_agent = false;  // no parent-death signal
};

constexpr int kKeep = -1;  // the agent's own stream
constexpr int kNull = -2;  // /dev/null

[[noreturn]] void fail_in_child(const ExecPlan& plan, int err) {
  while (::write(plan.error_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of start_child; never returns.
[[noreturn]] __attribute__((noinline)) void exec_child(const ExecPlan& plan) {
  // A parent that dies takes the child with it. Set first, then checked: a parent already gone
  // (the child adopted before the setting) would never send it.
  if (!plan.outlives_agent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Caught signals go back to default at exec by themselves; ignored ones must be reset.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (std::size_t i = 0; i < plan.ignored_count; ++i) ::sigaction(plan.ignored[i], &dfl, nullptr);
  if (::setpgid(0, 0) != 0) fail_in_child(plan, errno);
  for (int stream = 0; stream < 3; ++stream) {
    int fd = plan.streams[stream];
    if (fd == kKeep) continue;
    if (fd == kNull) {
      fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail_in_child(plan, errno);
      if (fd == stream) continue;
    }
    if (::dup2(fd, stream) < 0) fail_in_child(plan, errno);
    if (plan.streams[stream] == kNull) ::close(fd);
  }
  // Whatever another part of the agent opened without close-on-exec stays out of the child.
  if (plan.error_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.error_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(plan.error_fd + 1), ~0u, 0u);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail_in_child(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(plan, errno);
}

// The signals the agent ignores (SIGPIPE, and any other so set).
void add_ignored_signals(ExecPlan& plan) {
  for (int sig = 1; sig < NSIG && plan.ignored_count < plan.ignored.size(); ++sig) {
    struct sigaction current{};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) plan.ignored[plan.ignored_count++] = sig;
  }
}

// What the stop needs of a child that is not reaped yet.
struct LiveChild {
  bool outlives_agent = false;
  std::array<ino_t, 2> output_pipes{};
};

// The children that are not reaped yet, and whether the agent is stopping. A child starts and
// is entered under the same lock the stop takes, so none can start unseen once it has begun.
struct ChildRegistry {
  std::mutex mutex;
  std::unordered_map<pid_t, LiveChild> live;
  bool stopping = false;
};

ChildRegistry& registry() {
  static ChildRegistry* r = new ChildRegistry();  // for the life of the process
  return *r;
}

// Runs `job` on the thread every child is started from, and waits for it. The parent-death
// signal comes when the thread that started the child ends, not the process, so children are
// started from one thread that lives as long as the process. It has every signal blocked, as
// the child then has until it resets its mask just before exec.
void on_spawn_thread(const std::function<void()>& job) {
  static boost::asio::thread_pool* const thread = [] {
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    auto* pool = new boost::asio::thread_pool(1);  // never joined: it ends with the process
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pool;
  }();
  std::promise<void> done;
  boost::asio::post(*thread, [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

// Starts the child of `plan` from the spawn thread and enters it among the live children.
// Error: the errno of the fork or of the child's steps before exec (nothing is left unreaped
// then), ESHUTDOWN once the agent is stopping.
std::expected<pid_t, int> start_child(ExecPlan plan, const LiveChild& entry) {
  std::expected<pid_t, int> outcome = std::unexpected(0);
  on_spawn_thread([&] {
    auto errors = make_pipe();
    if (!errors) {
      outcome = std::unexpected(errors.error());
      return;
    }
    plan.error_fd = errors->write.get();
    plan.parent = ::getpid();
    add_ignored_signals(plan);

    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.stopping) {
      outcome = std::unexpected(ESHUTDOWN);
      return;
    }
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) {
      outcome = std::unexpected(errno);
      return;
    }
    errors->write.reset();
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(errors->read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      outcome = std::unexpected(child_error);
      return;
    }
    r.live.emplace(pid, entry);
    outcome = pid;
  });
  return outcome;
}

// The three standard streams as `options` sets them: a pipe (the child's end is put on the
// stream, the agent's end kept in `parent_ends`), /dev/null, or the agent's own.
// `child_ends` must stay open until the process has started. Error: the errno of a pipe.
std::expected<void, int> set_streams(ExecPlan& plan, const ProcessOptions& options, std::array<core::Fd, 3>& parent_ends,
                                     std::array<core::Fd, 3>& child_ends) {
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        const bool child_reads = stream == 0;
        child_ends[stream] = std::move(child_reads ? p->read : p->write);
        parent_ends[stream] = std::move(child_reads ? p->write : p->read);
        plan.streams[stream] = child_ends[stream].get();
        break;
      }
      case Stdio::null: plan.streams[stream] = kNull; break;
      case Stdio::inherit: plan.streams[stream] = kKeep; break;
    }
  }
  return {};
}

// Pointers to the texts, ended by a null pointer, as exec wants them (exec does not write
// through them).
std::vector<char*> c_strings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& t : rest) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The descriptor that tells when `pid` has exited. Without one the process cannot be
// watched, so it is killed and reaped at once.
std::expected<core::Fd, int> open_pidfd(pid_t pid) {
  core::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    forget_child(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return pidfd;
}

ino_t inode_of(const core::Fd& fd) {
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) return 0;
  return st.st_ino;
}

// The number of a "pipe:[N]" link, 0 for any other.
ino_t pipe_number(std::string_view link) {
  constexpr std::string_view kPrefix = "pipe:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  ino_t number = 0;
  auto [end, ec] = std::from_chars(link.data(), link.data() + link.size(), number);
  return ec == std::errc() && end == link.data() + link.size() ? number : 0;
}

bool holds_pipe(const std::string& fd_link, std::span<const ino_t> pipes) {
  char target[64];
  const ssize_t n = ::readlink(fd_link.c_str(), target, sizeof target);
  if (n <= 0) return false;
  const ino_t number = pipe_number(std::string_view(target, static_cast<std::size_t>(n)));
  return number != 0 && std::find(pipes.begin(), pipes.end(), number) != pipes.end();
}

// Signals `pid` through a descriptor of its own, after seeing that it still holds the pipe at
// `fd_link`, so that a number handed on to another process in between is never signalled.
bool kill_holder(pid_t pid, const std::string& fd_link, std::span<const ino_t> pipes) {
  core::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd || !holds_pipe(fd_link, pipes)) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0u) == 0;
}

// The pipe holders of one process: its descriptors are looked at until one holds a pipe.
bool kill_if_holder(pid_t pid, std::span<const ino_t> pipes) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool killed = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fd_dir + "/" + entry->d_name;
    if (holds_pipe(link, pipes)) {
      killed = kill_holder(pid, link, pipes);
      break;
    }
  }
  ::closedir(dir);
  return killed;
}

// kill_pipe_holders with the registry's lock held: a child between vfork and exec still holds
// the agent's own ends of the pipes, and must not be taken for a holder.
std::size_t kill_pipe_holders_locked(std::span<const ino_t> pipes) {
  std::vector<ino_t> wanted;
  for (ino_t pipe : pipes) {
    if (pipe != 0) wanted.push_back(pipe);
  }
  if (wanted.empty()) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const pid_t self = ::getpid();
  std::size_t killed = 0;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    if (kill_if_holder(pid, wanted)) ++killed;
  }
  ::closedir(proc);
  return killed;
}

}  // namespace

std::expected<SpawnedProcess, std::string> spawn_process(const ProcessOptions& options) {
  std::vector<std::string> env = build_environment(options);
  auto program = resolve_program(options.program, env);
  if (!program) return std::unexpected(core::os_error_text(program.error()));

  std::vector<char*> argv = c_strings(&options.program, options.args);
  std::vector<char*> envp = c_strings(nullptr, env);

  ExecPlan plan;
  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  plan.outlives_agent = options.outlives_agent;
  SpawnedProcess spawned;
  std::array<core::Fd, 3> child_ends;
  if (auto streams = set_streams(plan, options, spawned.pipes, child_ends); !streams) {
    return std::unexpected(core::os_error_text(streams.error()));
  }
  spawned.output_pipes = {inode_of(spawned.pipes[1]), inode_of(spawned.pipes[2])};
  auto started = start_child(plan, LiveChild{options.outlives_agent, spawned.output_pipes});
  if (!started) {
    if (started.error() == ESHUTDOWN) return std::unexpected(std::string(kStoppingText));
    return std::unexpected(core::os_error_text(started.error()));
  }
  spawned.pid = *started;
  for (auto& fd : child_ends) fd.reset();

  auto pidfd = open_pidfd(spawned.pid);
  if (!pidfd) return std::unexpected(core::os_error_text(pidfd.error()));
  spawned.pidfd = std::move(*pidfd);
  return spawned;
}

void forget_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(pid);
}

std::size_t kill_pipe_holders(std::span<const ino_t> pipes) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return kill_pipe_holders_locked(pipes);
}

}  // namespace detail

std::size_t stop_all_children() {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  r.stopping = true;
  std::size_t groups = 0;
  std::vector<ino_t> pipes;
  for (const auto& [pid, child] : r.live) {
    if (child.outlives_agent) continue;
    ::kill(-pid, SIGKILL);
    ++groups;
    pipes.insert(pipes.end(), child.output_pipes.begin(), child.output_pipes.end());
  }
  // Descendants that left the group (a session of their own) are found by the pipes they hold.
  detail::kill_pipe_holders_locked(pipes);
  return groups;
}

}  // namespace ondrel::process
