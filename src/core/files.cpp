#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// The pending writes and the one thread that tries them again. Made once and never
// destroyed, so that the thread never outlives what it waits on at the process's end.
class WriteRetrier {
 public:
  static WriteRetrier& instance() {
    static WriteRetrier* retrier = new WriteRetrier;
    return *retrier;
  }

  void add(std::string key, std::function<bool()> attempt) {
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(std::move(key), Pending{std::move(attempt), ++generation_});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  // After a write that landed: the disk takes writes again.
  void kick() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    kicked_ = true;
    wake_.notify_one();
  }

  void configure(const WriteRetryConfig& config) {
    std::lock_guard lock(mutex_);
    interval_ = config.interval;
    wake_.notify_one();
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::function<bool()> attempt;
    std::uint64_t generation;
  };

  WriteRetrier() = default;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      // Until a write lands elsewhere or the interval (as configured now) has passed.
      const auto since = std::chrono::steady_clock::now();
      while (!kicked_ && std::chrono::steady_clock::now() < since + interval_) wake_.wait_until(lock, since + interval_);
      kicked_ = false;
      std::vector<std::pair<std::string, Pending>> round(pending_.begin(), pending_.end());
      lock.unlock();
      std::vector<std::pair<std::string, std::uint64_t>> done;
      for (auto& [key, pending] : round) {
        if (pending.attempt()) done.emplace_back(key, pending.generation);
      }
      round.clear();  // the attempts' captures are let go outside the lock
      lock.lock();
      for (const auto& [key, generation] : done) {
        // One registered again meanwhile holds newer bytes and stays.
        if (auto it = pending_.find(key); it != pending_.end() && it->second.generation == generation) {
          pending_.erase(it);
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Pending> pending_;
  std::uint64_t generation_ = 0;
  std::chrono::milliseconds interval_ = kWriteRetryInterval;
  bool kicked_ = false;
  bool started_ = false;
};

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
  WriteRetrier::instance().kick();
  return {};
}

void retry_write_later(std::string key, std::function<bool()> attempt) {
  WriteRetrier::instance().add(std::move(key), std::move(attempt));
}

void configure_write_retry(const WriteRetryConfig& config) { WriteRetrier::instance().configure(config); }

std::size_t pending_write_count() { return WriteRetrier::instance().count(); }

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
