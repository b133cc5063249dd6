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

#include "support/test_environment.h"

namespace ondrel::testing {

// Moves this process into a network namespace of its own and brings its loopback up. Must
// run while the process has a single thread (main calls it in the programs whose tests.cmake
// asks for it). A failure is remembered, not thrown.
void enter_private_network();

// Why this process has no network of its own; none once enter_private_network succeeded.
std::optional<std::string> private_network_missing();

// The one line that says why such a test does not run and how to run it.
std::string private_network_skip_line(const std::string& why_missing);
// The line with which it fails under CI=true.
std::string private_network_failure_line(const std::string& why_missing);

}  // namespace ondrel::testing

// Where the program has no network of its own (it would otherwise bind the machine's port
// 21212), the current test fails with the reason under CI=true, where such tests must run,
// and elsewhere skips with one line saying why and how to run it.
#define ONDREL_REQUIRE_PRIVATE_NETWORK()                                                \
  do {                                                                                  \
    if (auto why_missing = ::ondrel::testing::private_network_missing()) {              \
      if (::ondrel::testing::started_in_ci()) {                                         \
        GTEST_FAIL() << ::ondrel::testing::private_network_failure_line(*why_missing);  \
      }                                                                                 \
      GTEST_SKIP() << ::ondrel::testing::private_network_skip_line(*why_missing);       \
    }                                                                                   \
  } while (false)
