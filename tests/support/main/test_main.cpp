// The main of every test program: the tests' own environment first (support/test_environment.h),
// for the tests of the whole program a network of their own, and for the programs that look
// the AI tools up a search that never leaves the test's HOME; then GoogleTest.
//
// Compiled into each test program, which may define:
//   ONDREL_TEST_PRIVATE_NETWORK  the program runs the agent on its port (support/private_network.h)
//                                and ends its children should it crash (support/child_guard.h);
//                                without a network of its own it fails every test under CI=true,
//                                and elsewhere prints one line and exits with kSkipped
//   ONDREL_TEST_TOOL_DISCOVERY   the program links the tool adapters (cli/common/discovery.h)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "support/child_guard.h"
#include "support/private_network.h"
#include "support/test_environment.h"

#ifdef ONDREL_TEST_TOOL_DISCOVERY
#include "cli/common/discovery.h"
#endif

#ifdef ONDREL_TEST_PRIVATE_NETWORK
namespace {

// The exit status of a program none of whose tests ran; ctest shows them as skipped
// (SKIP_RETURN_CODE in the programs' tests.cmake).
constexpr int kSkipped = 77;

// Every test of such a program starts the agent: without a network of its own none runs,
// whether or not the test asks for one itself.
class PrivateNetworkRequired : public ::testing::Environment {
 public:
  void SetUp() override { ONDREL_REQUIRE_PRIVATE_NETWORK(); }
};

}  // namespace
#endif

int main(int argc, char** argv) {
  ondrel::testing::isolate_environment();
#ifdef ONDREL_TEST_PRIVATE_NETWORK
  ondrel::testing::enter_private_network();
  // These programs start the agent (and desktops): a crash must not leave them running.
  ondrel::testing::kill_guarded_children_on_abnormal_exit();
#endif
#ifdef ONDREL_TEST_TOOL_DISCOVERY
  ondrel::cli::common::configure_discovery({.system_dirs_in_home = true});
#endif
  ::testing::InitGoogleMock(&argc, argv);
#ifdef ONDREL_TEST_PRIVATE_NETWORK
  if (auto why = ondrel::testing::private_network_missing();
      why && !ondrel::testing::started_in_ci() && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr, "%s\n", ondrel::testing::private_network_skip_line(*why).c_str());
    return kSkipped;
  }
  ::testing::AddGlobalTestEnvironment(new PrivateNetworkRequired);
#endif
  return RUN_ALL_TESTS();
}
