#include "core/allocator.h"

// Any C library header defines __GLIBC__ for glibc; without one, the checks below never hold.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ondrel::core {

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // Set once, these also end glibc's own adjustment of both as blocks come and go.
  constexpr int kMmapThreshold = 32 * 1024 * 1024;  // glibc's largest
  constexpr int kTrimThreshold = 128 * 1024 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace ondrel::core
