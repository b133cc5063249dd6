#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/fd.h"
#include "core/files.h"

namespace ondrel::core {
namespace {

std::mutex g_mutex;
int g_fd = -1;

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
  }
  return "INFO";
}

// "HH:MM:SS" of the UTC time of day.
std::string utc_time_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

bool open_log_file(const std::filesystem::path& path) {
  if (path.has_parent_path() && !create_dirs(path.parent_path(), 0755)) return false;
  // Never waited on: a FIFO there would hold the start until something read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  return true;
}

void close_log_file() {
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

void log(LogLevel level, std::string_view message) {
  std::string line = utc_time_of_day();
  line += " [";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) return;
  // One write per line with O_APPEND keeps lines whole.
  (void)write_all(g_fd, line);
}

void log_escaped(std::exception_ptr escaped, std::string_view heading, std::string_view unknown) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    log_error(std::string(heading) + ": " + e.what());
  } catch (...) {
    log_error(unknown);
  }
}

void write_notice(std::string_view line, LogLevel level) {
  std::string text(line);
  text += '\n';
  (void)write_all(STDERR_FILENO, text);
  // A text that ends in its own line feed (a tool's error) would leave an empty line.
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  log(level, line);
}

}  // namespace ondrel::core
