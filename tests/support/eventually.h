#pragma once
// Waiting in a test for what another thread or process brings about.

#include <chrono>
#include <functional>

namespace ondrel::testing {

// Asks `done` every 10 ms until it holds: true then, false once `limit` has passed without
// it (a zero limit asks once).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// True once process `pid` is gone or a zombie, within `limit`.
bool gone_within(int pid, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace ondrel::testing
