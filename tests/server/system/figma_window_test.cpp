#include "server/system/figma_window.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_environment.h"

namespace ondrel::server::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// A window tool in `dir` that writes its arguments to `record`, then becomes a `sleep` whose
// pid it writes to `record`.pid: it runs until the test ends it.
void write_window_tool(const fs::path& dir, const fs::path& record) {
  const std::string r = record.string();
  ASSERT_TRUE(core::write_file_atomic(dir / kWindowTool,
                                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + r +
                                          ".tmp'\nmv '" + r + ".tmp' '" + r + "'\necho $$ > '" + r +
                                          ".pid.tmp'\nmv '" + r + ".pid.tmp' '" + r + ".pid'\nexec sleep 30\n",
                                      0755));
}

class FigmaWindow : public ::testing::Test {
 protected:
  ~FigmaWindow() override { fs::remove_all(dir_); }

  // The tool's pid once it has started and recorded its arguments.
  int started_tool() {
    int pid = 0;
    eventually([&] {
      auto text = core::read_file(record_.string() + ".pid");
      if (text) pid = std::atoi(text->c_str());
      return pid > 0;
    });
    return pid;
  }

  // Asks for the Figma window with the test's folder on PATH, put back as soon as the call
  // returns; the pid of the tool it started.
  int activate_with_test_path() {
    {
      ondrel::testing::ScopedEnv path("PATH", ondrel::testing::test_path({dir_}));
      activate_figma_window(runtime_.executor());
    }
    return started_tool();
  }

  fs::path dir_ = ondrel::testing::make_temp_dir("ondrel-wmctrl-");
  fs::path record_ = dir_ / "called";
  core::Runtime runtime_{2};
};

TEST_F(FigmaWindow, AsksTheWindowToolForTheFigmaWindowWithoutWaiting) {
  write_window_tool(dir_, record_);
  const int pid = activate_with_test_path();
  ASSERT_GT(pid, 0) << "the window tool was not started";
  EXPECT_EQ(core::read_file(record_).value_or("<not called>"), "-a\nFigma\n");
  // The call came back while the tool still runs: nothing waited for it.
  EXPECT_TRUE(ondrel::testing::process_alive(pid));
  ::kill(pid, SIGKILL);
}

TEST_F(FigmaWindow, MissingToolIsIgnored) {
  {
    ondrel::testing::ScopedEnv path("PATH", dir_.string());
    EXPECT_NO_THROW(activate_figma_window(runtime_.executor()));
  }
  // Nothing was left broken: once the tool is there, the next call starts it.
  write_window_tool(dir_, record_);
  const int pid = activate_with_test_path();
  ASSERT_GT(pid, 0) << "the window tool was not started after a call without it";
  EXPECT_EQ(core::read_file(record_).value_or("<not called>"), "-a\nFigma\n");
  ::kill(pid, SIGKILL);
}

// Without a display the tool says "Cannot open display." with no line feed after it: passed
// on as a whole line, on standard error and in the log.
TEST_F(FigmaWindow, WhatTheToolSaysIsPassedOnAsWholeLines) {
  ASSERT_TRUE(core::write_file_atomic(dir_ / kWindowTool, "#!/bin/sh\nprintf 'Cannot open display.' >&2\nexit 1\n", 0755));
  const fs::path log_file = dir_ / "ondrel.log";
  ASSERT_TRUE(core::open_log_file(log_file));
  const fs::path err_file = dir_ / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  ::dup2(err, STDERR_FILENO);
  {
    ondrel::testing::ScopedEnv path("PATH", ondrel::testing::test_path({dir_}));
    activate_figma_window(runtime_.executor());
  }
  // The log is written last.
  const bool said = eventually([&] { return !core::read_file(log_file).value_or("").empty(); });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(err);
  core::close_log_file();
  ASSERT_TRUE(said) << "nothing was passed on";
  EXPECT_EQ(core::read_file(err_file).value_or(""), "Cannot open display.\n");
  const std::string log = core::read_file(log_file).value_or("");
  EXPECT_TRUE(log.ends_with(" [WARN] Cannot open display.\n")) << log;
}

}  // namespace
}  // namespace ondrel::server::system
