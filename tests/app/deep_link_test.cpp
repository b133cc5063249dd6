/*
 * Checks what a link does to the running agent: a payload containing the launch link activates
 * Figma, while a later launch without a link opens the settings window. The first two tests call
 * the handlers directly. The fixture tests queue their inputs on the headless platform and then
 * run its loop, so setup and event handling are seen together, by activation count and window
 * state.
 */
#include "app/deep_link.h"

#include <gtest/gtest.h>

#include "app/launch.h"
#include "shell_fixture.h"

namespace ondrel::app {
namespace {

TEST(DeepLink, LaunchTriggerIsASubstringTestOfTheWholePayload) {
  struct Case {
    const char* payload;
    int activations;
  };
  const Case cases[] = {
      {R"(["ondrel://launch"])", 1},
      {R"(["https://figma.com","ondrel://launch","ondrel://launch"])", 1},  // once per event
      {R"(["ondrel://launch?from=plugin"])", 1},
      {R"(["ondrel://launched"])", 1},
      {R"(["ondrel://settings?next=ondrel://launch"])", 1},
      {R"(["ondrel://settings"])", 0},
      {R"(["ONDREL://LAUNCH"])", 0},
      {R"([])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    HeadlessPlatform platform;
    App app(platform);
    on_deep_link(app, c.payload);
    EXPECT_EQ(platform.figma_activations(), c.activations);
    EXPECT_FALSE(platform.has_window("settings"));
  }
}

TEST(DeepLink, UrlsOfALaunchAreItsSchemeArgumentsAfterTheProgramName) {
  EXPECT_EQ(deep_link_urls({"ondrel:", "--flag", "ondrel://launch", "https://x", "ondrel://a"}),
            (std::vector<std::string>{"ondrel://launch", "ondrel://a"}));
  // A lone link stands in the program name's place, so it is not returned.
  EXPECT_TRUE(deep_link_urls({"ondrel://launch"}).empty());
  EXPECT_TRUE(deep_link_urls({}).empty());
}

class DeepLinkEventTest : public ::testing::Test {
 protected:
  // Runs the agent's loop with `launch_args`, then the posted inputs, then ends it.
  void run(std::vector<std::string> launch_args) {
    // The nested post puts the exit behind the inputs queued earlier and behind a task those
    // inputs or the setup step post in turn, so they are handled before the loop ends.
    ASSERT_TRUE(platform_.post([this] { (void)platform_.post([this] { (void)platform_.request_exit(0); }); }));
    ASSERT_EQ(platform_.run(agent_callbacks(app_, services_, std::move(launch_args))), 0);
  }
  ondrel::testing::TempHome home_;
  boost::asio::io_context ioc_;
  SetupServices services_ = testing::services_under(home_.path(), ioc_);
  HeadlessPlatform platform_;
  App app_{platform_};
};

TEST_F(DeepLinkEventTest, LaterLaunchWithTheLinkBringsFigmaUpAndLeavesTheWindowAlone) {
  ASSERT_TRUE(platform_.post([this] { on_second_launch(app_, {{"ondrel", "ondrel://launch"}, "/"}); }));
  ASSERT_TRUE(platform_.post([this] { on_second_launch(app_, {{"ondrel", "ondrel://launch"}, "/"}); }));
  run({"ondrel"});
  EXPECT_EQ(platform_.figma_activations(), 2);
  EXPECT_FALSE(platform_.has_window("settings"));
}

TEST_F(DeepLinkEventTest, LaterLaunchWithoutALinkOpensTheWindow) {
  ASSERT_TRUE(platform_.post([this] { on_second_launch(app_, {{"ondrel", "--some-flag"}, "/tmp"}); }));
  run({"ondrel"});
  EXPECT_EQ(platform_.figma_activations(), 0);
  EXPECT_TRUE(platform_.has_window("settings"));
}

TEST_F(DeepLinkEventTest, FirstLaunchWithTheLinkAndUrlsFromTheSystemAreHandledAfterSetup) {
  ASSERT_TRUE(platform_.open_urls({"ondrel://launch"}));
  ASSERT_TRUE(platform_.open_urls({"ondrel://other"}));
  run({"ondrel", "ondrel://launch"});
  EXPECT_EQ(platform_.figma_activations(), 2);
  EXPECT_FALSE(platform_.has_window("settings"));
}

}  // namespace
}  // namespace ondrel::app
