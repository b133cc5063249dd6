#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/fd.h"

namespace ondrel::core {
namespace {

// Writes to one path are serialised through a stripe of mutexes chosen by the path's hash:
// bounded memory, and two different paths rarely wait on each other.
std::mutex& write_lock_for(const std::filesystem::path& path) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(path.string()) % stripes.size()];
}

std::atomic<unsigned long> temp_counter{0};

// Between a file's name and the writer's pid in the names of its temporaries.
constexpr std::string_view kTemporaryMark = ".tmp.";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), mode) != 0) {
      int err = errno;
      if (err != EEXIST) return std::unexpected(os_error_text(err));
      struct stat st{};
      if (::stat(current.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(current == dir ? EEXIST : ENOTDIR));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != mode) ::chmod(dir.c_str(), mode);
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode) {
  std::lock_guard lock(write_lock_for(path));
  std::filesystem::path tmp = path;
  tmp += std::string(kTemporaryMark) + std::to_string(::getpid()) + "." + std::to_string(temp_counter.fetch_add(1));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(os_error_text(errno));
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  // The umask may have removed bits; the file must carry exactly `mode` before it is visible.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (auto written = fd.write_all(bytes); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::optional<std::string_view> write_temporary_target(std::string_view name) {
  const auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view numbers = name.substr(mark + kTemporaryMark.size());
  const auto dot = numbers.find('.');
  if (dot == std::string_view::npos || !all_digits(numbers.substr(0, dot)) || !all_digits(numbers.substr(dot + 1))) {
    return std::nullopt;
  }
  return name.substr(0, mark);
}

std::size_t remove_write_temporaries(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view file_name)>& of) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = write_temporary_target(name);
    std::error_code type_ec;
    if (!target || !of(*target) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Opened without waiting (a FIFO's open waits for a writer), then kept only when it is a
  // regular file, on which the flag changes nothing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ondrel::core
