// The benchmark program of bench/run.sh: ondrel_bench COMMAND ARGS... (see bench.h).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>

#include "bench.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s annotate|analysis-project|analyze|analysis-floor|first-reply|start|job-files|load-floor|import-body|post|idle|report ...\n", argv[0]);
    return 2;
  }
  const std::string_view command = argv[1];
  std::span<char*> args(argv + 2, static_cast<std::size_t>(argc - 2));
  try {
    if (command == "annotate") return ondrel::bench::annotate_command(args);
    if (command == "analysis-project") return ondrel::bench::analysis_project_command(args);
    if (command == "analyze") return ondrel::bench::analyze_command(args);
    if (command == "analysis-floor") return ondrel::bench::analysis_floor_command(args);
    if (command == "first-reply") return ondrel::bench::first_reply_command(args);
    if (command == "start") return ondrel::bench::start_command(args);
    if (command == "job-files") return ondrel::bench::job_files_command(args);
    if (command == "load-floor") return ondrel::bench::load_floor_command(args);
    if (command == "import-body") return ondrel::bench::import_body_command(args);
    if (command == "post") return ondrel::bench::post_command(args);
    if (command == "idle") return ondrel::bench::idle_command(args);
    if (command == "report") return ondrel::bench::report_command(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown command: %s\n", argv[1]);
  return 2;
}
