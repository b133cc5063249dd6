#include "core/detail/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files.h"

extern char** environ;

namespace ondrel::core::detail {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

// Keeps a pipe end off 0-2: in an agent started with a standard stream closed, a pipe could
// land there and be overwritten by another stream's dup2 in the child.
std::expected<Fd, int> above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return Fd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read = above_stdio(Fd(fds[0]));
  auto write = above_stdio(Fd(fds[1]));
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

// The file actions and attributes of one posix_spawn call, released with it.
class SpawnRequest {
 public:
  SpawnRequest() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnRequest() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnRequest(const SpawnRequest&) = delete;
  SpawnRequest& operator=(const SpawnRequest&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The three standard streams as `options` sets them: a pipe (the child's end is duplicated
// onto the stream, the agent's end kept in `parent_ends`), /dev/null, or the agent's own.
// `child_ends` must stay open until the process has started. Error: the errno of a pipe.
std::expected<void, int> set_streams(SpawnRequest& request, const ProcessOptions& options,
                                     std::array<Fd, 3>& parent_ends, std::array<Fd, 3>& child_ends) {
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        const bool child_reads = stream == 0;
        child_ends[stream] = std::move(child_reads ? p->read : p->write);
        parent_ends[stream] = std::move(child_reads ? p->write : p->read);
        posix_spawn_file_actions_adddup2(request.actions(), child_ends[stream].get(), stream);
        break;
      }
      case Stdio::null:
        posix_spawn_file_actions_addopen(request.actions(), stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Stdio::inherit: break;
    }
  }
  return {};
}

// Every signal at its default disposition, none blocked, and a process group of its own.
void set_signals_and_group(SpawnRequest& request) {
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(request.attributes(), &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(request.attributes(), &none);
  posix_spawnattr_setpgroup(request.attributes(), 0);
  posix_spawnattr_setflags(request.attributes(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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
std::expected<Fd, int> open_pidfd(pid_t pid) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return pidfd;
}

}  // namespace

std::expected<SpawnedProcess, std::string> spawn_process(const ProcessOptions& options) {
  std::vector<std::string> env = build_environment(options);
  auto program = resolve_program(options.program, env);
  if (!program) return std::unexpected(os_error_text(program.error()));

  std::vector<char*> argv = c_strings(&options.program, options.args);
  std::vector<char*> envp = c_strings(nullptr, env);

  SpawnRequest request;
  SpawnedProcess spawned;
  std::array<Fd, 3> child_ends;
  if (auto streams = set_streams(request, options, spawned.pipes, child_ends); !streams) {
    return std::unexpected(os_error_text(streams.error()));
  }
  // Whatever another part of the agent opened without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(request.actions(), 3);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(request.actions(), options.working_dir->c_str());
  set_signals_and_group(request);

  const int rc = ::posix_spawn(&spawned.pid, program->c_str(), request.actions(), request.attributes(), argv.data(),
                               envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  for (auto& fd : child_ends) fd.reset();

  auto pidfd = open_pidfd(spawned.pid);
  if (!pidfd) return std::unexpected(os_error_text(pidfd.error()));
  spawned.pidfd = std::move(*pidfd);
  return spawned;
}

}  // namespace ondrel::core::detail
