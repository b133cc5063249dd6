/*
 * Duplicates one /dev/null descriptor until the system refuses, keeping each in held_ for release.
 */
#include "support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ondrel::testing {

DescriptorsUsedUp::DescriptorsUsedUp() {
  const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (seed < 0) return;
  held_.push_back(seed);
  for (;;) {
    const int fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      exhausted_ = errno == EMFILE;
      break;
    }
    held_.push_back(fd);
  }
}

DescriptorsUsedUp::~DescriptorsUsedUp() { release(); }

void DescriptorsUsedUp::release() {
  for (const int fd : held_) ::close(fd);
  // Makes a second release, such as the destructor's, harmless: those numbers may by then belong
  // to other files.
  held_.clear();
}

}  // namespace ondrel::testing
