/*
 * Pins the texts and lookups the rest of the program relies on: the display and debug forms of the
 * errors, exact matching of adapter ids, and the way back from a name to an id.
 */
#include "cli/registry.h"

#include <gtest/gtest.h>

namespace ondrel::cli {

using namespace std::chrono_literals;
namespace {

TEST(CLIError, DisplayAndDebugTexts) {
  struct Case {
    CLIError error;
    std::string display, debug;
  };
  // The third text holds a quote, a backslash and a line feed: display leaves them as they are,
  // while debug puts the text in quotes and escapes each one.
  const Case cases[] = {
      {CLIError::not_installed("codex"), "CLI not installed: codex", "NotInstalled(\"codex\")"},
      {CLIError::timeout(300000ms), "Timeout after 300000ms", "Timeout(300000)"},
      {CLIError::execution_failed("say \"no\"\\\n"), "CLI execution failed: say \"no\"\\\n",
       "ExecutionFailed(\"say \\\"no\\\"\\\\\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Registry, KnownAndUnknownIds) {
  auto claude = get_adapter("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)->name(), "Claude Code");
  EXPECT_EQ((*claude)->display_name(), "Claude");
  EXPECT_NE(claude->get(), get_adapter("claude")->get());  // a fresh adapter each call

  // A capital, no text, or a blank at either end is enough to miss, and the id returns unchanged
  // in the message.
  for (const char* id : {"Claude", "", " claude", "claude "}) {
    auto unknown = get_adapter(id);
    ASSERT_FALSE(unknown) << id;
    EXPECT_EQ(unknown.error().display(), std::string("CLI not installed: Unknown CLI: ") + id);
  }
}

TEST(Registry, ToolIdsOfNames) {
  EXPECT_EQ(tool_id_of_name("Claude Code"), "claude");
  EXPECT_EQ(tool_id_of_name("Codex CLI"), "codex");
  EXPECT_EQ(tool_id_of_name("Gemini CLI"), "gemini");
  EXPECT_EQ(tool_id_of_name("Claude"), "unknown");
}

}  // namespace
}  // namespace ondrel::cli
