// The benchmark program of bench/run.sh: ondrel_bench COMMAND ARGS... (see bench.h).
#include <csignal>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "bench.h"

namespace {

// One row of the dispatch table. A handler gets the arguments after the command word, and the
// number it returns becomes the exit status of the program.
struct Command {
  std::string_view name;
  int (*run)(std::span<char*>);
};

constexpr Command kCommands[] = {
    {"annotate", ondrel::bench::annotate_command},
    {"analysis-project", ondrel::bench::analysis_project_command},
    {"analyze", ondrel::bench::analyze_command},
    {"analysis-floor", ondrel::bench::analysis_floor_command},
    {"first-reply", ondrel::bench::first_reply_command},
    {"start", ondrel::bench::start_command},
    {"job-files", ondrel::bench::job_files_command},
    {"load-floor", ondrel::bench::load_floor_command},
    {"import-body", ondrel::bench::import_body_command},
    {"post", ondrel::bench::post_command},
    {"idle", ondrel::bench::idle_command},
    {"timed", ondrel::bench::timed_command},
    {"stream-scenario", ondrel::bench::stream_scenario_command},
    {"stream-run", ondrel::bench::stream_run_command},
    {"report", ondrel::bench::report_command},
};

}  // namespace

int main(int argc, char** argv) {
  // Without this, a write to a pipe or socket whose reader has gone would end the process before
  // the error could be reported. A child started with posix_spawn inherits the ignored signal, as
  // no spawn attribute here resets it.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::string names;
    for (const Command& c : kCommands) {
      if (!names.empty()) names += '|';
      names += c.name;
    }
    std::fprintf(stderr, "usage: %s %s ...\n", argv[0], names.c_str());
    return 2;
  }
  const std::string_view name = argv[1];
  // With no further arguments this span is empty, so a handler has to check the size before it
  // indexes.
  std::span<char*> args(argv + 2, static_cast<std::size_t>(argc - 2));
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    // A handler reports bad usage and failed runs alike by throwing: both end as status 1, while 2
    // means that no handler ran.
    try {
      return c.run(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "unknown command: %s\n", argv[1]);
  return 2;
}
