#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/time.h"

namespace ondrel::core {
namespace {

std::mutex g_mutex;
int g_fd = -1;

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

bool open_log_file(const std::filesystem::path& path) {
  if (path.has_parent_path() && !create_dirs(path.parent_path(), 0755)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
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
  if (level == LogLevel::Debug) return;
  std::string line = utc_time_of_day(std::chrono::system_clock::now());
  line += " [";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) return;
  // One write per line with O_APPEND keeps lines whole.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(g_fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace ondrel::core
