#pragma once
// How much memory this test process holds.

#include <cstddef>

namespace ondrel::testing {

// The resident size of this process now, in bytes.
std::size_t resident_bytes();

}  // namespace ondrel::testing
