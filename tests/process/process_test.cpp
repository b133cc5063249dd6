#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/runtime.h"
#include "core/select.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace ondrel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::deadline_after;
using core::first_of;
using core::Runtime;
using core::sleep_until;
using core::with_deadline;

// A process that is neither running nor a zombie waiting to be reaped by us. Grandchildren are
// reparented to an init we do not control, so for them "killed" means gone or a zombie.
bool process_state_is(pid_t pid, char state) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == state;
}
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }
bool process_running(pid_t pid) { return process_exists(pid) && !process_state_is(pid, 'Z'); }

using testing::eventually;

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

class ProcessTest : public ::testing::Test {
 protected:
  // As the agent does at start: a write to a pipe whose reader is gone must fail, not kill us.
  static void SetUpTestSuite() { ignore_sigpipe(); }
  void SetUp() override { dir_ = testing::make_temp_dir("ondrel-process-"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  ProcessOptions options_for(const std::string& program) {
    ProcessOptions options;
    options.program = program;
    return options;
  }

  std::expected<ProcessOutput, ProcessError> run(ProcessOptions options, std::chrono::milliseconds limit = 10s) {
    return rt_.block_on(run_process(std::move(options), limit));
  }

  Runtime rt_{4};
  fs::path dir_;
};

TEST_F(ProcessTest, PassesArgumentsVerbatimIncludingEmptyOnes) {
  auto prog = script("args", R"(echo "$#"; for a in "$@"; do printf '[%s]\n' "$a"; done)");
  auto options = options_for(prog);
  options.args = {"-p", "", "two words", "--model", ""};
  auto out = run(options);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "5\n[-p]\n[]\n[two words]\n[--model]\n[]\n");
  EXPECT_TRUE(out->status.success());
}

TEST_F(ProcessTest, AppliesEnvironmentEditsAndWorkingFolder) {
  ::setenv("ONDREL_TEST_REMOVED", "x", 1);
  ::setenv("ONDREL_TEST_KEPT", "kept", 1);
  auto prog = script("env", R"(echo "removed=${ONDREL_TEST_REMOVED-unset}"; echo "kept=$ONDREL_TEST_KEPT"
echo "set=$ONDREL_TEST_SET"; echo "path=$PATH"; pwd)");
  fs::create_directory(dir_ / "work");
  auto options = options_for(prog);
  options.env_remove = {"ONDREL_TEST_REMOVED"};
  options.path_env = "/opt/none:/usr/bin:/bin";
  options.env_set = {{"ONDREL_TEST_SET", "a=b"}};
  options.working_dir = dir_ / "work";
  auto out = run(options);
  ::unsetenv("ONDREL_TEST_REMOVED");
  ::unsetenv("ONDREL_TEST_KEPT");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "removed=unset\nkept=kept\nset=a=b\npath=/opt/none:/usr/bin:/bin\n" +
                                   fs::canonical(dir_ / "work").string() + "\n");
}

TEST_F(ProcessTest, ResolvesABareNameAgainstTheChildsPath) {
  fs::create_directory(dir_ / "bin");
  auto path = dir_ / "bin" / "mytool";
  std::ofstream(path) << "#!/bin/sh\necho found \"$0\"\n";
  fs::permissions(path, fs::perms::owner_all);
  // Not executable: skipped in favour of the next folder.
  fs::create_directory(dir_ / "plain");
  std::ofstream(dir_ / "plain" / "mytool") << "not a program\n";

  auto options = options_for("mytool");
  options.path_env = (dir_ / "plain").string() + ":" + (dir_ / "bin").string();
  auto out = run(options);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "found " + path.string() + "\n");

  options.path_env = (dir_ / "plain").string();
  auto missing = run(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessError::Kind::spawn);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, SpawnFailuresCarryTheOsErrorText) {
  struct Case {
    std::string program;
    std::optional<fs::path> working_dir;
    std::string message;
  };
  auto ok = script("ok", "exit 0");
  std::ofstream(dir_ / "noexec") << "#!/bin/sh\n";
  const Case cases[] = {
      {(dir_ / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
      {"ondrel-no-such-tool-anywhere", std::nullopt, "No such file or directory (os error 2)"},
      {"", std::nullopt, "No such file or directory (os error 2)"},
      {(dir_ / "noexec").string(), std::nullopt, "Permission denied (os error 13)"},
      {ok, dir_ / "no-such-folder", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto options = options_for(c.program);
    options.working_dir = c.working_dir;
    auto out = run(options);
    ASSERT_FALSE(out) << c.program;
    EXPECT_EQ(out.error().kind, ProcessError::Kind::spawn) << c.program;
    EXPECT_EQ(out.error().message, c.message) << c.program;
  }
}

TEST_F(ProcessTest, StdinModes) {
  auto prog = script("cat", "cat; echo end");
  auto options = options_for(prog);
  options.stdin_mode = Stdio::pipe;
  options.stdin_data = std::string("line one\n\0two", 13);
  auto piped = run(options);
  ASSERT_TRUE(piped) << piped.error().message;
  EXPECT_EQ(piped->stdout_bytes, std::string("line one\n\0twoend\n", 17));
  EXPECT_FALSE(piped->stdin_error);

  options.stdin_mode = Stdio::null;
  auto null = run(options);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->stdout_bytes, "end\n");
}

TEST_F(ProcessTest, ReportsExitCodesAndSignals) {
  auto fails = run(options_for(script("fail", "echo oops >&2; exit 3")));
  ASSERT_TRUE(fails);
  EXPECT_EQ(fails->status, (ExitStatus{3, 0}));
  EXPECT_FALSE(fails->status.success());
  EXPECT_EQ(fails->status.describe(), "exit status: 3");
  EXPECT_EQ(fails->stderr_bytes, "oops\n");

  auto killed = run(options_for(script("selfkill", "kill -9 $$")));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal, SIGKILL);
  EXPECT_EQ(killed->status.describe(), "signal: 9 (SIGKILL)");
}

TEST_F(ProcessTest, ChildExitingBeforeReadingItsInputGivesBrokenPipe) {
  auto options = options_for(script("early", "echo 'bad flag' >&2; exit 2"));
  options.stdin_mode = Stdio::pipe;
  options.stdin_data = std::string(1 << 20, 'x');
  auto out = run(options);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->stdin_error);
  EXPECT_EQ(*out->stdin_error, "Broken pipe (os error 32)");
  EXPECT_EQ(out->status.code, 2);
  EXPECT_EQ(out->stderr_bytes, "bad flag\n");
}

TEST_F(ProcessTest, StderrFloodWhileStdinIsWrittenDoesNotDeadlock) {
  // The child fills stderr (far beyond a pipe's buffer) before it reads a byte of its input.
  auto options = options_for(script("flood", "head -c 1048576 /dev/zero >&2; wc -c; head -c 1048576 /dev/zero"));
  options.stdin_mode = Stdio::pipe;
  options.stdin_data = std::string(1 << 20, 'y');
  auto started = Clock::now();
  auto out = run(options, 60s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(out->stderr_bytes.size(), 1u << 20);
  EXPECT_EQ(out->stdout_bytes.substr(0, 8), "1048576\n");
  EXPECT_EQ(out->stdout_bytes.size(), 8u + (1u << 20));
  EXPECT_FALSE(out->stdin_error);
}

TEST_F(ProcessTest, StderrKeepsItsFirstMebibyteAndSaysHowMuchWasLeftOut) {
  struct Case {
    const char* name;
    std::string body;  // what the script writes to standard error
    std::string kept;
    std::uint64_t dropped;  // 0: no notice
  };
  const std::size_t limit = kKeptStderrBytes;
  const Case cases[] = {
      {"exactly the limit", "head -c 1048576 /dev/zero | tr '\\0' a >&2", std::string(limit, 'a'), 0},
      {"three times the limit", "head -c 3145728 /dev/zero | tr '\\0' a >&2", std::string(limit, 'a'), 2 * limit},
      // A character across the limit is left out whole.
      {"a character across the limit", "head -c 1048575 /dev/zero | tr '\\0' a >&2; printf '\\303\\251b' >&2",
       std::string(limit - 1, 'a'), 3},
      // Bytes that are not UTF-8 are kept up to the limit itself.
      {"bytes that are not UTF-8", "head -c 1048580 /dev/zero | tr '\\0' '\\200' >&2", std::string(limit, '\x80'), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(options_for(script("stderr", c.body)), 20s);
    ASSERT_TRUE(out) << out.error().message;
    const std::string expected = c.dropped == 0 ? c.kept : c.kept + stderr_cut_notice(c.dropped);
    EXPECT_EQ(out->stderr_bytes.size(), expected.size());
    EXPECT_TRUE(out->stderr_bytes == expected) << out->stderr_bytes.substr(out->stderr_bytes.size() - 60);
  }
  EXPECT_EQ(stderr_cut_notice(2097152), "\n\u2026 [2097152 more bytes of standard error not kept]");

  // A streaming child shows the same while it runs.
  auto child = Child::spawn(rt_.executor(), options_for(script("late", "head -c 1048586 /dev/zero >&2; sleep 5")));
  ASSERT_TRUE(child);
  EXPECT_TRUE(eventually([&] { return child->stderr_so_far() == std::string(limit, '\0') + stderr_cut_notice(10); }));
}

// The next line as the tools' readers take it: a whole line waited for, then taken.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line(Child& child) {
  auto ready = co_await child.wait_line();
  if (!ready) co_return std::unexpected(ready.error());
  co_return child.take_line();
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> lines_or_error(Child& child) {
  std::vector<std::string> seen;
  for (;;) {
    auto line = co_await next_line(child);
    if (!line) co_return std::unexpected(line.error());
    if (!*line) co_return seen;
    seen.push_back(**line);
  }
}

// Standard output past the limit is dropped and the tool stopped; the run fails with how much
// was read until it ended and the limit, whether it was read whole, in chunks or as lines.
TEST_F(ProcessTest, StandardOutputPastItsLimitIsDroppedAndSaysHowMuch) {
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t printed;
  };
  const Case cases[] = {
      {"one line without a line feed", "head -c 8388608 /dev/zero", 8388608},
      {"many short lines", "yes abcdefg | head -c 4194304", 4194304},
      {"one byte past the limit", "head -c 1048577 /dev/zero", 1048577},
  };
  // The tool is stopped once it passed the limit: it printed more than the limit and at most
  // all it would have printed (all of it when it ended just past the limit).
  auto printed_within = [](const std::string& error, std::size_t limit, std::uint64_t most) {
    for (std::uint64_t n = limit + 1; n <= most; ++n) {
      if (error == stdout_too_large_text(n, limit)) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(script("flood", c.body));
    options.stdout_limit = kLimit;
    auto whole = run(options, 20s);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, ProcessError::Kind::io);
    EXPECT_TRUE(printed_within(whole.error().message, kLimit, c.printed)) << whole.error().message;

    auto child = Child::spawn(rt_.executor(), options);
    ASSERT_TRUE(child) << child.error();
    auto lines = rt_.block_on(lines_or_error(*child));
    ASSERT_FALSE(lines);
    EXPECT_TRUE(printed_within(lines.error(), kLimit, c.printed)) << lines.error();
    EXPECT_FALSE(child->take_line());
  }
  EXPECT_EQ(stdout_too_large_text(1073741824, 67108864),
            "Output too large: the tool printed 1073741824 bytes on standard output; the limit is 67108864 bytes");

  // Up to the limit itself everything is kept.
  auto options = options_for(script("full", "head -c 1048576 /dev/zero"));
  options.stdout_limit = kLimit;
  auto full = run(options);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->stdout_bytes.size(), kLimit);
}

// A tool past its output limit is stopped at once, with whatever of its own keeps printing or
// keeps the output open: the run fails with the limit's text long before its time limit.
TEST_F(ProcessTest, AToolPastItsOutputLimitIsStoppedWithWhatItLeft) {
  constexpr std::size_t kLimit = 1 << 20;
  const std::string holder = (dir_ / "holder").string();
  const std::pair<const char*, std::string> cases[] = {
      {"prints without end", "exec cat /dev/zero"},
      {"passes the limit, then keeps its output open", "head -c 2097152 /dev/zero; sleep 60"},
      {"its child in a session of its own prints without end",
       "(trap '' TERM; exec setsid cat /dev/zero) & echo $! > '" + holder + "'; sleep 60"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    fs::remove(holder);
    auto options = options_for(script("flood", body));
    options.stdout_limit = kLimit;
    const auto started = Clock::now();
    auto whole = run(options, 30s);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, ProcessError::Kind::io);
    EXPECT_TRUE(whole.error().message.starts_with("Output too large: the tool printed ")) << whole.error().message;
    EXPECT_LT(Clock::now() - started, 15s);

    auto child = Child::spawn(rt_.executor(), options);
    ASSERT_TRUE(child) << child.error();
    auto lines = rt_.block_on(with_deadline(lines_or_error(*child), deadline_after(30s)));
    ASSERT_TRUE(lines) << "the line reads did not end";
    ASSERT_FALSE(*lines);
    EXPECT_TRUE(lines->error().starts_with("Output too large: the tool printed ")) << lines->error();
    if (fs::exists(holder)) {
      const pid_t left = read_pid(holder);
      EXPECT_TRUE(eventually([&] { return !process_running(left); })) << "its child printed on";
    }
  }
}

// A tool that printed its answer and exited, leaving a child in a session of its own that
// ignores SIGTERM and holds its outputs, has its run end soon on what it printed; the child is
// killed.
TEST_F(ProcessTest, OutputsHeldOpenAfterTheToolExitedEndSoonAndTheirHolderIsKilled) {
  const fs::path holder = dir_ / "holder";
  auto prog = script("leaves", "(trap '' TERM; exec setsid sleep 60) & echo $! > '" + holder.string() +
                                   "'\necho answer; echo said >&2");
  const auto started = Clock::now();
  auto out = run(options_for(prog), 60s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_LT(Clock::now() - started, kOutputsAfterExit * 10);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, "answer\n");
  EXPECT_EQ(out->stderr_bytes, "said\n");
  const pid_t left = read_pid(holder);
  EXPECT_TRUE(eventually([&] { return !process_running(left); })) << "the holder lives on";

  // Read as lines, as the streamed runs read, the same.
  fs::remove(holder);
  auto child = Child::spawn(rt_.executor(), options_for(prog));
  ASSERT_TRUE(child) << child.error();
  auto lines = rt_.block_on(with_deadline(lines_or_error(*child), deadline_after(kOutputsAfterExit * 10)));
  ASSERT_TRUE(lines) << "the line reads did not end";
  ASSERT_TRUE(*lines) << lines->error();
  EXPECT_EQ(**lines, std::vector<std::string>{"answer"});
  const pid_t second = read_pid(holder);
  EXPECT_TRUE(eventually([&] { return !process_running(second); })) << "the holder lives on";
}

TEST_F(ProcessTest, TimeoutReturnsOnTimeAndKillsTheWholeGroup) {
  auto prog = script("hang", "sleep 30 & echo $! > '" + (dir_ / "grandchild").string() + "'\necho $$ > '" +
                                 (dir_ / "child").string() + "'\nsleep 30");
  auto options = options_for(prog);
  options.stdin_mode = Stdio::pipe;
  options.stdin_data = std::string(1 << 20, 'z');  // never read: the write is bounded too
  auto started = Clock::now();
  auto out = run(options, 500ms);
  auto took = Clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ProcessError::Kind::timeout);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);  // not the child's 30 s
  pid_t child = read_pid(dir_ / "child");
  pid_t grandchild = read_pid(dir_ / "grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !process_exists(child); })) << "child not reaped";
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); })) << "grandchild survived";
}

// A tool held up past its limit has usually said why on standard error (its retries): the
// time-out keeps what it wrote there, also when its output is still open.
TEST_F(ProcessTest, TimeoutKeepsTheStandardErrorWrittenSoFar) {
  auto prog = script("retrying", "echo 'Attempt 1 failed with status 429. Retrying' >&2\n"
                                 "printf 'half an answer'\nexec sleep 30");
  auto out = run(options_for(prog), 500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ProcessError::Kind::timeout);
  EXPECT_EQ(out.error().stderr_bytes, "Attempt 1 failed with status 429. Retrying\n");
}

TEST_F(ProcessTest, ChildLeftRunningAfterTimeoutIsReapedLater) {
  // The child runs until the test lets it end, however slowly the machine gets to the checks.
  const fs::path release = dir_ / "release";
  auto prog = script("slow", "echo $$ > '" + (dir_ / "child").string() + "'\nwhile [ ! -e '" + release.string() +
                                 "' ]; do sleep 0.05; done\necho late; echo late >&2");
  auto options = options_for(prog);
  options.kill_on_drop = false;
  auto out = run(options, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ProcessError::Kind::timeout);
  pid_t child = read_pid(dir_ / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_running(child)) << "a child left running must not be killed";
  std::ofstream(release) << "";
  EXPECT_TRUE(eventually([&] { return !process_exists(child); }, 5000ms)) << "left-running child became a zombie";
}

// The agent's stop ends every tool run with what it left behind, also a child in a session of
// its own holding the tool's output, but not a child that outlives the agent (an install): that
// one is neither stopped nor taken along when the agent's process ends. The stop happens in a
// process of its own, as it refuses every later spawn there.
TEST_F(ProcessTest, StoppingEndsTheToolsAndWhatTheyLeftButNotWhatOutlivesTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stopping process runs this test anew, as a child of the one that checks: both name the
  // folder they share by the checker's pid.
  const pid_t checker = ::testing::internal::InDeathTestChild() ? ::getppid() : ::getpid();
  const fs::path shared = fs::temp_directory_path() / ("ondrel-stop-" + std::to_string(checker));
  fs::create_directories(shared);
  const fs::path tool = shared / "tool", holder = shared / "holder", install = shared / "install";
  auto stop_the_agent = [&] {
        auto tool_child = Child::spawn(rt_.executor(), options_for(script("tool", "echo $$ > '" + tool.string() +
                                                                                   "'\n(trap '' TERM; exec setsid sleep 60) & echo $! > '" +
                                                                                   holder.string() + "'\nsleep 60")));
        auto options = options_for(script("install", "echo $$ > '" + install.string() + "'\nexec sleep 60"));
        options.kill_on_drop = false;
        options.outlives_agent = true;
        auto install_child = Child::spawn(rt_.executor(), options);
        if (!tool_child || !install_child) std::_Exit(3);
        const pid_t tool_pid = read_pid(tool), holder_pid = read_pid(holder), install_pid = read_pid(install);
        if (stop_all_children() != 1) std::_Exit(4);
        if (!eventually([&] { return !process_running(tool_pid) && !process_running(holder_pid); })) std::_Exit(5);
        if (!process_running(install_pid)) std::_Exit(6);
        std::_Exit(0);
  };
  EXPECT_EXIT(stop_the_agent(), ::testing::ExitedWithCode(0), "");
  const pid_t install_pid = read_pid(install);
  ASSERT_GT(install_pid, 0);
  // Its parent has ended by now: a parent-death signal would have come with that.
  EXPECT_FALSE(testing::gone_within(install_pid, 500ms)) << "the install did not outlive the agent";
  ::kill(install_pid, SIGKILL);
  fs::remove_all(shared);
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorAndDefaultSigpipe) {
  ignore_sigpipe();
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::fcntl(200, F_GETFD), -1) << "descriptor 200 is in use; open: " << std::distance(fs::directory_iterator("/proc/self/fd"), {});
  ASSERT_EQ(::dup2(leaked, 200), 200);
  // With SIGPIPE ignored, `yes` would print "Broken pipe" on stderr instead of dying quietly.
  auto out = run(options_for(script("fds", "[ -e /proc/$$/fd/200 ] && echo leaked || echo clean\n"
                                        "yes | head -c 1 >/dev/null")));
  ::close(200);
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "clean\n");
  EXPECT_EQ(out->stderr_bytes, "");
}

// --- Child (streaming) ---------------------------------------------------------------------

boost::asio::awaitable<std::vector<std::string>> converse(Child& child) {
  std::vector<std::string> seen;
  auto written = co_await child.write_stdin("hello\n", deadline_after(5s));
  if (!written) throw std::runtime_error(written.error().message);
  child.close_stdin();
  for (;;) {
    auto line = co_await next_line(child);
    if (!line) throw std::runtime_error(line.error());
    if (!*line) break;
    seen.push_back(**line);
  }
  auto status = co_await child.wait(deadline_after(5s));
  if (!status) throw std::runtime_error(status.error().message);
  seen.push_back(status->describe());
  // The exit does not order the end of stderr; collect waits for both.
  auto rest = co_await child.collect(deadline_after(5s));
  if (!rest) throw std::runtime_error(rest.error().message);
  seen.push_back(rest->stderr_bytes);
  co_return seen;
}

TEST_F(ProcessTest, ChildStreamsLinesAsTheyCome) {
  auto prog = script("lines", R"(read x; printf 'got %s\r\n' "$x"; printf '\n'; echo warn >&2; printf 'last')");
  auto options = options_for(prog);
  options.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(rt_.executor(), options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->has_stdout());
  auto seen = rt_.block_on(converse(*child));
  EXPECT_EQ(seen, (std::vector<std::string>{"got hello", "", "last", "exit status: 0", "warn\n"}));
}

boost::asio::awaitable<std::vector<std::string>> all_lines(Child& child) {
  auto seen = co_await lines_or_error(child);
  if (!seen) throw std::runtime_error(seen.error());
  co_return std::move(*seen);
}

// Lines of every length, many to a read, some across reads and some longer than two reads
// (which take over the buffer they were read into), then a long last line without a line
// feed: each comes whole and in order, however the bytes taken leave what was read ahead.
TEST_F(ProcessTest, ChildLinesOfEveryLengthComeWholeAndInOrder) {
  std::vector<std::string> expected;
  std::string output;
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i) + ":";
    const std::size_t length = static_cast<std::size_t>(i % 300 == 7 ? 140'000 + i : i * 37 % 16411);
    if (line.size() < length) line.append(length - line.size(), 'x');
    output += line + "\n";
    expected.push_back(std::move(line));
  }
  std::string last;
  while (last.size() < 50000) last += "yz";
  output += last;
  expected.push_back(last);
  auto prog = script("lengths", "cat \"$(dirname \"$0\")/lengths.txt\"");
  std::ofstream(std::filesystem::path(prog).parent_path() / "lengths.txt", std::ios::binary) << output;
  auto child = Child::spawn(rt_.executor(), options_for(prog));
  ASSERT_TRUE(child) << child.error();
  auto seen = rt_.block_on(all_lines(*child));
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected);
}

boost::asio::awaitable<void> at_once() { co_return; }

// Each line is already in the pipe when the wait for it races an operation that is done at
// once: the wait reads it and then loses about half of the races. What it read must stay
// for the next reader, so every line still arrives, in order.
boost::asio::awaitable<std::vector<std::string>> lines_through_lost_races(Child& child) {
  std::vector<std::string> seen;
  for (;;) {
    co_await sleep_until(deadline_after(30ms));  // the next line is written meanwhile
    auto raced = co_await first_of(child.wait_line(), at_once());
    (void)raced;
    auto line = co_await next_line(child);
    if (!line) throw std::runtime_error(line.error());
    if (!*line) break;
    seen.push_back(**line);
  }
  co_return seen;
}

TEST_F(ProcessTest, AWaitForALineThatLosesARaceKeepsWhatItRead) {
  auto prog = script("numbered", R"(i=0; while [ $i -lt 30 ]; do echo "line $i"; i=$((i+1)); sleep 0.03; done)");
  auto child = Child::spawn(rt_.executor(), options_for(prog));
  ASSERT_TRUE(child) << child.error();
  auto seen = rt_.block_on(lines_through_lost_races(*child));
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

boost::asio::awaitable<std::string> kill_and_wait(Child& child) {
  auto first = co_await next_line(child);  // the child is up
  if (!first || !*first) co_return "no first line";
  auto killed = child.kill();
  if (!killed) co_return killed.error();
  auto status = co_await child.wait(deadline_after(5s));
  if (!status) co_return status.error().message;
  co_return status->describe();
}

TEST_F(ProcessTest, ChildKillEndsTheGroup) {
  auto prog = script("group", "sleep 30 & echo $!; sleep 30");
  auto child = Child::spawn(rt_.executor(), options_for(prog));
  ASSERT_TRUE(child) << child.error();
  pid_t pid = child->pid();
  EXPECT_EQ(::getpgid(pid), pid) << "the child leads its own group";
  EXPECT_EQ(rt_.block_on(kill_and_wait(*child)), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(process_exists(pid)) << "reaped only when the Child goes";
  child = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait_only(Child& child) {
  co_return co_await child.wait(deadline_after(5s));
}

TEST_F(ProcessTest, DroppingAChildKillsTheGrandchildItLeftBehind) {
  auto prog = script("leaver", "sleep 30 >/dev/null 2>&1 & echo $! > '" + (dir_ / "grandchild").string() + "'");
  pid_t pid = 0;
  {
    auto child = Child::spawn(rt_.executor(), options_for(prog));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    auto status = rt_.block_on(wait_only(*child));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
  pid_t grandchild = read_pid(dir_ / "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

boost::asio::awaitable<std::expected<void, ProcessError>> write_big(Child& child) {
  co_return co_await child.write_stdin(std::string(1 << 20, 'q'), deadline_after(300ms));
}

TEST_F(ProcessTest, StdinWriteIsBoundedByItsDeadline) {
  auto options = options_for(script("deaf", "sleep 30"));
  options.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(rt_.executor(), options);
  ASSERT_TRUE(child) << child.error();
  auto started = Clock::now();
  auto written = rt_.block_on(write_big(*child));
  EXPECT_LT(Clock::now() - started, 3s);  // not the child's 30 s
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ProcessError::Kind::timeout);
  pid_t pid = child->pid();
  child = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

boost::asio::awaitable<std::expected<ProcessOutput, ProcessError>> collect_within(Child& child,
                                                                                  std::chrono::milliseconds limit) {
  co_return co_await child.collect(deadline_after(limit));
}

TEST_F(ProcessTest, CollectGathersEverythingOrTimesOut) {
  auto quick = Child::spawn(rt_.executor(), options_for(script("quick", "echo out; echo err >&2; exit 4")));
  ASSERT_TRUE(quick);
  auto all = rt_.block_on(collect_within(*quick, 5000ms));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->stdout_bytes, "out\n");
  EXPECT_EQ(all->stderr_bytes, "err\n");
  EXPECT_EQ(all->status.code, 4);

  auto slow = Child::spawn(rt_.executor(), options_for(script("slowc", "sleep 30")));
  ASSERT_TRUE(slow);
  auto none = rt_.block_on(collect_within(*slow, 200ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ProcessError::Kind::timeout);
  EXPECT_TRUE(process_running(slow->pid())) << "a timed-out collect leaves the child alone";
}

// In a child, so that this process keeps its own limit: a low soft limit is raised to the
// hard one, and the limit in force is what is returned.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low = before;
    low.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    const std::size_t reported = raise_descriptor_limit();
    rlimit after{};
    if (::getrlimit(RLIMIT_NOFILE, &after) != 0) ::_exit(3);
    if (after.rlim_cur != before.rlim_max) ::_exit(4);
    if (before.rlim_max != RLIM_INFINITY && reported != before.rlim_max) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ondrel::process
