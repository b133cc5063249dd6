#pragma once
// A throw-away desktop for one test program: a virtual X display (Xvfb), a window manager
// (openbox) and a private session bus without service activation, plus the agent started
// on it under a temporary HOME. Everything started here is ended by its owner.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace ondrel::testing::display {

using namespace std::chrono_literals;

// A child program. Ended (SIGKILL to its process group) and reaped when destroyed.
class Process {
 public:
  // `env` is the whole environment; a program given by name is taken from the system's own
  // folders (support/test_environment.h). Standard output goes to a pipe read by read_line when
  // `capture_stdout`, else with standard error to `log` (or /dev/null).
  static Process start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       bool capture_stdout = false, const std::filesystem::path& log = {});
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The next line of captured output, waiting at most `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Exit code (or 128 + signal) once it ended within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  void kill();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// Waits for what the agent or the desktop brings about.
using testing::eventually;

// The environment of this process without the variables a desktop session sets, with
// `set` ("NAME=value") added.
std::vector<std::string> clean_environment(const std::vector<std::string>& set);

class Desktop {
 public:
  // Starts Xvfb, the session bus and openbox, and waits for the window manager.
  // Error text in `error()` when something could not start.
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The desktop's programs that the agent and the install step run by name (the window tool,
  // the desktop database), for a PATH.
  std::filesystem::path programs() const { return folder_ / "bin"; }

 private:
  std::filesystem::path folder_;
  std::string error_;
  std::string display_;
  std::string bus_address_;
  Process xvfb_;
  Process bus_;
  Process window_manager_;
};

// The agent program (ondrel_test_agent) on a desktop under its own HOME, with a PATH of the
// system programs the tests name and the desktop's own.
class Agent {
 public:
  // `home` holds the agent's HOME; `overrides` ("NAME=value") replace the desktop's settings,
  // e.g. "DBUS_SESSION_BUS_ADDRESS=..." or "DISPLAY=:999".
  Agent(const Desktop* desktop, std::filesystem::path home, std::vector<std::string> overrides = {});

  // Starts the agent and waits until it holds the single-instance socket, so that later
  // launches are the second ones (both racing for it would make either the agent).
  void start(const std::vector<std::string>& args = {});
  // Another launch of the program with the same environment; its exit code.
  std::optional<int> launch_again(const std::vector<std::string>& args = {},
                                  std::chrono::milliseconds timeout = 10s);
  Process& process() { return process_; }
  const std::vector<std::string>& environment() const { return env_; }
  // The agent's standard output and error so far, for failure messages.
  std::string log() const;

 private:
  std::filesystem::path home_;
  std::vector<std::string> env_;
  Process process_;
};

}  // namespace ondrel::testing::display
