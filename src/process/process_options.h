#pragma once
// What the child-process layer is told about one child to start (process/process.h).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::process {

// How many bytes of a captured standard output the agent reads and keeps over a child's whole
// run: far above any real answer (tens of KiB; even a streamed answer of 20 MB, deltas and
// result line, prints 44 MB), low enough that a tool printing without end cannot exhaust
// memory.
inline constexpr std::size_t kKeptStdoutBytes = std::size_t{64} << 20;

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

  // A captured standard output that passes this many bytes is dropped: the rest is read and
  // discarded until it ends, and the reads fail with stdout_too_large_text (child.h).
  std::size_t stdout_limit = kKeptStdoutBytes;

  // true: the whole process group gets SIGKILL when the owner lets go of the child (the
  // Child is destroyed, or run_process returns on a time-out or an error).
  // false: the child runs on by itself; it is still reaped when it ends.
  bool kill_on_drop = true;

  // true: the child is not the agent's to stop when the agent ends (an npm install, the Node.js
  // download and unpack, which finish on their own): it gets no parent-death signal, the stop
  // of stop_all_children passes it by, and nothing holding its pipes is killed as the agent's.
  // It is still reaped while the agent runs. Everything else the agent starts ends with it.
  bool outlives_agent = false;
};

}  // namespace ondrel::process
