/*
 * Loops over the system's write, dropping what each call took from the view until it is empty.
 */
#include "core/fd.h"

#include <cerrno>

namespace ondrel::core {

// Empty input succeeds without touching `fd`; after an error, a leading part may already be
// written.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);  // no progress: give up instead of spinning
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ondrel::core
