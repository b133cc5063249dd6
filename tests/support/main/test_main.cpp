// The main of every test program: the tests' own environment first (support/test_environment.h),
// for the tests of the whole program a network of their own, and for the programs that look
// the AI tools up a search that never leaves the test's HOME; then GoogleTest.
//
// Compiled into each test program, which may define:
//   ONDREL_TEST_PRIVATE_NETWORK  the program runs the agent on its port (support/private_network.h)
//                                and ends its children should it crash (support/child_guard.h)
//   ONDREL_TEST_TOOL_DISCOVERY   the program links the tool adapters (cli/common/discovery.h)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_guard.h"
#include "support/private_network.h"
#include "support/test_environment.h"

#ifdef ONDREL_TEST_TOOL_DISCOVERY
#include "cli/common/discovery.h"
#endif

#ifdef ONDREL_TEST_PRIVATE_NETWORK
namespace {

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
  ::testing::AddGlobalTestEnvironment(new PrivateNetworkRequired);
#endif
  return RUN_ALL_TESTS();
}
