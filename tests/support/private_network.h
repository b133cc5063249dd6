#pragma once
// A network of the test program's own, for the tests of the whole program: the agent always
// listens on 127.0.0.1:21212, and on a user's machine an agent of theirs already does. In a
// network namespace of its own (with a user namespace where the process is not root) the
// program has a loopback of its own: the port is free, a running agent is neither reached
// nor disturbed, and nothing outside the machine is reachable. Everything the program starts
// shares that network.

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ondrel::testing {

// Moves this process into a network namespace of its own and brings its loopback up. Must
// run while the process has a single thread (main calls it in the programs whose tests.cmake
// asks for it). A failure is remembered, not thrown.
void enter_private_network();

// Why this process has no network of its own; none once enter_private_network succeeded.
std::optional<std::string> private_network_missing();

}  // namespace ondrel::testing

// Skips the current test where the program has no network of its own: it would otherwise
// bind the machine's port 21212.
#define ONDREL_REQUIRE_PRIVATE_NETWORK()                                                  \
  do {                                                                                    \
    if (auto why_missing = ::ondrel::testing::private_network_missing()) {                \
      GTEST_SKIP() << "no private network for the agent's port 21212: " << *why_missing; \
    }                                                                                     \
  } while (false)
