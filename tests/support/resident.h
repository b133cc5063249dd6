#pragma once
// How much memory this test process holds.

#include <cstddef>

namespace ondrel::testing {

// The resident size of this process now, in bytes.
std::size_t resident_bytes();

// What an analysis builds and frees on the calling thread: `bytes` in written blocks of 1 MiB,
// below the size that goes back to the system when freed.
void build_and_free(std::size_t bytes);

}  // namespace ondrel::testing
