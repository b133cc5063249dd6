/*
 * Starts and ends the programs a display test needs. Process wraps one spawned child in its own
 * process group, with its output piped back or logged. Desktop builds on it in a fixed order: Xvfb
 * first, whose display number the window manager needs, then the session bus, then openbox, each
 * step giving up with an error text if it fails. Agent then combines the desktop's display and bus
 * address with a temporary HOME into one environment, which its first and later launches share.
 */
#include "desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/files.h"
#include "support/child_guard.h"
#include "support/temp_home.h"
#include "support/test_environment.h"
#include "x_client.h"

extern char** environ;

namespace ondrel::testing::display {

Process Process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool capture_stdout,
                       const std::filesystem::path& log) {
  // The desktop's programs come from the system's folders, never from a PATH.
  std::string program = argv.at(0);
  // A name without a slash is looked up in the system's folders; if it is not there, the caller
  // gets a Process whose started() is false, as with the other failures here.
  if (program.find('/') == std::string::npos) {
    auto found = system_program(program);
    if (!found) return {};
    program = found->string();
  }
  // The pointers refer to the strings of `argv` and `env`, which outlive the spawn call. Both
  // arrays must end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int out[2] = {-1, -1};
  std::string log_path = log.empty() ? "/dev/null" : log.string();
  if (capture_stdout) {
    // Close-on-exec keeps the pipe's own descriptors out of the started program; the copy that
    // dup2 puts on descriptor 1 does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // Append mode lets output and error, opened separately on the same log, add to its end instead
  // of overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the blocked and ignored signals of its parent, so it is given an empty mask
  // and default handling.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid; kill() relies on this when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  Process p;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copy of the write end, or read_line would never see the end of the
  // output after the child exits.
  if (capture_stdout) ::close(out[1]);
  if (rc != 0) {
    if (capture_stdout) ::close(out[0]);
    return {};
  }
  p.pid_ = pid;
  guard_child(pid, true);
  p.out_fd_ = capture_stdout ? out[0] : -1;
  return p;
}

// The members start with their defaults, so the kill() inside the assignment finds nothing to end.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Whatever this object still holds is ended before it takes over the other child. The source
    // is left with pid -1, so its destructor does not touch the moved child.
    kill();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    buffered_ = std::move(other.buffered_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() { kill(); }

// Serves lines from the buffer first and reads more only when it holds no newline. An empty line
// comes back as an empty string; no value means timeout, end of output or no captured output. An
// unfinished last line stays in the buffer.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is checked anew.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// A child can be reaped only once, so the result is kept in status_ and later calls answer from
// it, even after kill(). A program ended by SIGKILL (9) gives 128 + 9 = 137.
std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

bool Process::running() { return pid_ > 0 && !wait_for(0ms); }

void Process::kill() {
  if (pid_ > 0) {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie remains; a signal to this process
      // only restarts the wait.
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      // The leader is gone; children it left in its group (a web view's helpers) go too.
      ::kill(-pid_, SIGKILL);
    }
    release_child(pid_);
    // With the pid cleared, a second kill(), such as the destructor's, signals nothing; the number
    // may by then belong to another process.
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::vector<std::string> clean_environment(const std::vector<std::string>& set) {
  static const char* const kDropped[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "XAUTHORITY",
                                         "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                         "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                         "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (const char* name : kDropped) {
      // The "=" belongs to the prefix, so "HOME=" does not also match a longer name such as
      // "HOMEPAGE=".
      std::string prefix = std::string(name) + "=";
      dropped = dropped || entry.starts_with(prefix);
    }
    // A variable named in `set` is dropped too, leaving only the new value. Each entry needs an
    // "=": without one the prefix would be empty and match every variable.
    for (const auto& s : set) dropped = dropped || entry.starts_with(s.substr(0, s.find('=') + 1));
    if (!dropped) env.emplace_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  // The agent's start-up task may fetch Node.js; its curl gets a refused local connection
  // instead of reaching the network.
  env.push_back("https_proxy=http://127.0.0.1:9");
  return env;
}

namespace {

// A session bus that starts no services: nothing but the programs under test is on it.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Failures set error_ and return rather than throw, so the destructor still runs and ends what had
// already started.
Desktop::Desktop() : folder_(make_temp_dir("ondrel-desktop-")) {
  // What the agent and the install step run by name on a desktop, beside the test's PATH.
  std::filesystem::create_directories(folder_ / "bin");
  // xdg-open and xdg-mime are shell scripts; the rest are the programs they run that the
  // tests' own PATH lacks.
  for (const char* name : {"wmctrl", "update-desktop-database", "xdg-open", "xdg-mime", "egrep", "which", "awk", "uname",
                           "dbus-send", "gio"}) {
    if (auto found = system_program(name)) std::filesystem::create_symlink(*found, folder_ / "bin" / name);
  }
  auto env = clean_environment({"HOME=" + folder_.string()});
  // Xvfb takes the first free display; another one starting at the same moment (a parallel
  // test, another build's tests) can take it first, and this one then exits. It tries again.
  std::optional<std::string> number;
  for (int attempt = 0; attempt < 5 && !number; ++attempt) {
    // Xvfb writes the number it chose to descriptor 1, the captured pipe: a line "99" becomes
    // display ":99". On a retry, the assignment first ends the previous attempt.
    xvfb_ = Process::start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, env, true,
                           folder_ / "xvfb.log");
    if (!xvfb_.started()) {
      error_ = "Xvfb cannot be started (run scripts/install-deps.sh)";
      return;
    }
    number = xvfb_.read_line(10s);
    if (number && number->empty()) number.reset();
  }
  if (!number) {
    error_ = "Xvfb did not report its display: " + core::read_file(folder_ / "xvfb.log").value_or("");
    return;
  }
  display_ = ":" + *number;

  std::string config = kBusConfig;
  config.replace(config.find("@DIR@"), 5, folder_.string());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(folder_ / "bus.conf") << config;
  // Without --nofork the daemon would detach, and bus_ would hold a process that has already
  // exited.
  bus_ = Process::start({"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork",
                         "--print-address=1"},
                        env, true, folder_ / "bus.log");
  auto address = bus_.started() ? bus_.read_line(10s) : std::nullopt;
  if (!address || address->empty()) {
    error_ = "dbus-daemon cannot be started";
    return;
  }
  bus_address_ = *address;

  window_manager_ = Process::start({"openbox", "--sm-disable"}, clean_environment({"HOME=" + folder_.string(), "DISPLAY=" + display_}),
                                   false, folder_ / "openbox.log");
  if (!window_manager_.started()) {
    error_ = "openbox cannot be started (run scripts/install-deps.sh)";
    return;
  }
  // Ready once it manages a window: openbox announces itself before it handles map requests,
  // and drops those that arrive in between.
  XClient x(display_);
  bool ready = x.ok() && eventually([&] { return x.window_manager_running(); }, 10s);
  if (ready) {
    XWindow probe = x.create_window("probe");
    ready = eventually(
        [&] {
          // A dropped map request is never answered, so after 300 ms the probe is mapped again,
          // for up to ten seconds in all.
          if (eventually([&] { return x.viewable(probe); }, 300ms)) return true;
          x.remap(probe);
          return false;
        },
        10s);
    x.destroy(probe);
  }
  if (!ready) error_ = "the window manager did not come up on " + display_;
}

Desktop::~Desktop() {
  // The window manager is a client of the X server and goes before it; the folder with the logs
  // and bus socket goes last. The error code keeps a failed removal from throwing out of the
  // destructor.
  window_manager_.kill();
  bus_.kill();
  xvfb_.kill();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

Agent::Agent(const Desktop* desktop, std::filesystem::path home, std::vector<std::string> overrides)
    : home_(std::move(home)) {
  std::filesystem::create_directories(home_ / "run");
  ::chmod((home_ / "run").c_str(), 0700);
  std::vector<std::string> set = {
      "PATH=" + (desktop != nullptr ? test_path({desktop->programs()}) : test_path()),
      "HOME=" + home_.string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
      "WEBKIT_DISABLE_DMABUF_RENDERER=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      // No accessibility bus on this desktop.
      "NO_AT_BRIDGE=1",
      "GTK_A11Y=none",
  };
  // Without a desktop neither variable is set, and clean_environment drops the inherited ones, so
  // the agent sees no display and no bus address.
  if (desktop != nullptr) {
    set.push_back("DISPLAY=" + desktop->display());
    set.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop->bus_address());
  }
  // An override replaces the entry of the same name: "DISPLAY=:4093" first removes the desktop's
  // "DISPLAY=" entry. If a name comes twice, the last one wins.
  for (const auto& o : overrides) {
    std::string prefix = o.substr(0, o.find('=') + 1);
    std::erase_if(set, [&](const std::string& s) { return s.starts_with(prefix); });
    set.push_back(o);
  }
  env_ = clean_environment(set);
}

void Agent::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ONDREL_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = Process::start(argv, env_, false, home_ / "agent.log");
  // Also stops waiting when the agent exits early, and returns after ten seconds either way;
  // callers check for themselves whether it is up.
  eventually([&] { return std::filesystem::exists(home_ / ".ondrel" / "ondrel.sock") || !process_.running(); }, 10s);
}

std::optional<int> Agent::launch_again(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {ONDREL_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its log is separate, so log() shows the first agent alone. A launch still running at the
  // timeout gives no value and is killed when `second` goes out of scope.
  Process second = Process::start(argv, env_, false, home_ / "second-launch.log");
  return second.wait_for(timeout);
}

std::string Agent::log() const {
  std::ifstream in(home_ / "agent.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ondrel::testing::display
