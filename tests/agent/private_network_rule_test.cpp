// A test of the whole program on a machine that gives it no network of its own: under CI=true
// it fails with the reason, where a skip would pass a run that tested nothing; on a user's
// machine it skips with one line that says why and how to run it. One of this program's own
// tests is run again with unshare(2) refused to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace ondrel::testing {
namespace {

using ::testing::HasSubstr;

struct Finished {
  int status = -1;  // the exit status, or -1
  std::string output;  // standard output and standard error
};

// Runs this test program on `test` with `environment` only, unshare(2) failing with EPERM.
Finished run_without_namespaces(const std::string& test, std::vector<std::string> environment) {
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0) return {};
  self.resize(static_cast<std::size_t>(length));
  std::vector<std::string> args = {self, "--gtest_filter=" + test};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    // Only async-signal-safe calls here.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Finished finished;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      finished.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

int lines_with(const std::string& text, const std::string& part) {
  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines += text.substr(start, end - start).find(part) != std::string::npos;
    start = end + 1;
  }
  return lines;
}

TEST(PrivateNetworkRule, WithoutANetworkOfItsOwnATestFailsUnderCiAndSkipsElsewhere) {
  const std::string test = "Agent.AStopSignalEndsTheAgentAndEveryToolItStarted";
  const std::string reason = "no private network for the agent's port 21212";

  const Finished in_ci = run_without_namespaces(test, {"CI=true"});
  EXPECT_EQ(in_ci.status, 1) << in_ci.output;
  EXPECT_THAT(in_ci.output, HasSubstr("CI=true, and " + reason + ": ")) << in_ci.output;
  EXPECT_THAT(in_ci.output, HasSubstr("unshare(CLONE_NEWUSER | CLONE_NEWNET): Operation not permitted"));
  EXPECT_THAT(in_ci.output, ::testing::Not(HasSubstr("[       OK ]")));

  for (const char* ci : {"", "CI=false"}) {
    SCOPED_TRACE(ci);
    const Finished at_home = run_without_namespaces(test, ci[0] != '\0' ? std::vector<std::string>{ci}
                                                                          : std::vector<std::string>{});
    EXPECT_EQ(at_home.status, 77) << at_home.output;  // skipped, for ctest
    // One line, and nothing ran.
    EXPECT_EQ(std::count(at_home.output.begin(), at_home.output.end(), '\n'), 1) << at_home.output;
    EXPECT_EQ(lines_with(at_home.output, reason), 1) << at_home.output;
    EXPECT_THAT(at_home.output, HasSubstr(reason + " ("));
    EXPECT_THAT(at_home.output, HasSubstr("unshare(CLONE_NEWUSER | CLONE_NEWNET): Operation not permitted)"));
    EXPECT_THAT(at_home.output, HasSubstr("to run it, run as root or allow unprivileged user namespaces"));
  }
}

}  // namespace
}  // namespace ondrel::testing
