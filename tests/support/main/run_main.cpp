// Runs a command as the test programs run (support/main/test_main.cpp), for the tests that are
// not GoogleTest programs (tests/ui_browser):
//
//   ondrel_test_run [--private-network] [NAME=VALUE...] [--] PROGRAM [ARG...]
//
// The command gets the tests' environment (support/test_environment.h) with the NAME=VALUE
// variables added and, with --private-network, a network of its own (where the machine allows
// none: the reason on standard error, and exit 77, or 1 when started with CI=true). PROGRAM
// must be an absolute path: nothing is looked up on a PATH. Exits with the command's status
// (128 + signal when it was killed).

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_network.h"
#include "support/test_environment.h"

extern char** environ;

namespace {

constexpr int kSkipped = 77;

int usage() {
  std::fprintf(stderr, "usage: ondrel_test_run [--private-network] [NAME=VALUE...] [--] /PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool private_network = false;
  std::vector<std::string> assignments;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--private-network") {
      private_network = true;
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.find('=') != std::string_view::npos && arg.front() != '/') {
      assignments.emplace_back(arg);
    } else {
      break;
    }
  }
  if (i >= argc || argv[i][0] != '/') return usage();

  ondrel::testing::isolate_environment();
  for (const auto& a : assignments) {
    const auto eq = a.find('=');
    ::setenv(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), 1);
  }
  if (private_network) {
    ondrel::testing::enter_private_network();
    if (auto why = ondrel::testing::private_network_missing()) {
      if (ondrel::testing::started_in_ci()) {
        std::fprintf(stderr, "%s\n", ondrel::testing::private_network_failure_line(*why).c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", ondrel::testing::private_network_skip_line(*why).c_str());
      return kSkipped;
    }
  }

  // A child rather than exec: the tests' temporary HOME is removed once the command ends.
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, argv[i], nullptr, nullptr, argv + i, environ); rc != 0) {
    std::fprintf(stderr, "ondrel_test_run: cannot start %s: %s\n", argv[i], std::strerror(rc));
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
