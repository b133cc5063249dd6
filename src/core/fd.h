#pragma once
// An owned file descriptor that closes itself. Move-only; not safe for concurrent use.

#include <unistd.h>

#include <expected>
#include <string_view>
#include <utility>

namespace ondrel::core {

// Writes all of `bytes` to `fd` (owned or not), repeating partial and interrupted writes.
// Error: the errno of the write that failed.
std::expected<void, int> write_all(int fd, std::string_view bytes);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  std::expected<void, int> write_all(std::string_view bytes) const { return core::write_all(fd_, bytes); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace ondrel::core
