#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/files.h"
#include "support/temp_home.h"

namespace ondrel::core {
namespace {

// What one call writes to standard error, captured through a file in its place.
class StandardError {
 public:
  explicit StandardError(const std::filesystem::path& file)
      : file_(file), saved_(::dup(STDERR_FILENO)), fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StandardError() { restore(); }
  std::string text() {
    restore();
    return read_file(file_).value_or("<unreadable>");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_;
  int fd_;
};

struct NoticeCase {
  std::string said;
  LogLevel level;
  std::string on_stderr;
  std::string logged;  // the line after the time of day
};

// Every notice reaches the log too: an agent started at login has no terminal.
TEST(Notice, GoesToStandardErrorUnchangedAndToTheLogAtItsLevel) {
  const NoticeCase cases[] = {
      {"error binding to 127.0.0.1:21212: Address already in use (os error 98)", LogLevel::Error,
       "error binding to 127.0.0.1:21212: Address already in use (os error 98)\n",
       "[ERROR] error binding to 127.0.0.1:21212: Address already in use (os error 98)\n"},
      // A tool's error ends in its own line feed: standard error keeps it, the log has no
      // empty line after it.
      {"Node.js setup warning: curl failed: curl: (7) refused\n", LogLevel::Warn,
       "Node.js setup warning: curl failed: curl: (7) refused\n\n",
       "[WARN] Node.js setup warning: curl failed: curl: (7) refused\n"},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const auto log_file = home.path() / "ondrel.log";
    std::filesystem::remove(log_file);
    ASSERT_TRUE(open_log_file(log_file));
    StandardError err(home.path() / "stderr");
    write_notice(c.said, c.level);
    EXPECT_EQ(err.text(), c.on_stderr);
    close_log_file();
    const std::string logged = read_file(log_file).value_or("");
    ASSERT_GT(logged.size(), 9u) << "nothing logged";
    EXPECT_TRUE(std::regex_match(logged.substr(0, 9), std::regex(R"(\d\d:\d\d:\d\d )"))) << logged;
    EXPECT_EQ(logged.substr(9), c.logged);
  }
}

}  // namespace
}  // namespace ondrel::core
