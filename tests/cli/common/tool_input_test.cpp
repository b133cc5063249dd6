#include "cli/common/tool_input.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>

#include "cli/common/tool_run.h"
#include "cli/registry.h"
#include "support/adapter_test.h"

namespace ondrel::cli::common {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ToolText, EveryNulBecomesTheReplacementCharacter) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\0b"s, "a" + kReplacement + "b"},
      {"\0\0"s, kReplacement + kReplacement},
      {"end\0"s, "end" + kReplacement},
      {"\xFF\0\xC3\xA9"s, "\xFF" + kReplacement + "\xC3\xA9"},  // other bytes stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_text(c.text), c.expected);
    std::string storage;
    EXPECT_EQ(tool_text(std::string_view(c.text), storage), c.expected);
  }
  process::ProcessOptions options;
  options.args = {"-p", "x\0y"s, ""};
  options.stdin_data = "\0"s;
  prepare_tool_input(options);
  EXPECT_EQ(options.args, (std::vector<std::string>{"-p", "x" + kReplacement + "y", ""}));
  EXPECT_EQ(options.stdin_data, kReplacement);
}

// A prompt is measured as the tool will get it: NULs that fit one argument may not fit it
// once each is replaced, and such a prompt goes to standard input rather than being refused.
TEST(ToolText, APromptIsMeasuredAfterItsNulsAreReplaced) {
  std::string prompt(kMaxArgumentBytes - 11, 'a');
  prompt.append(10, '\0');  // fits as it is; 20 bytes too long once replaced
  ASSERT_TRUE(fits_in_one_argument(prompt));
  process::ProcessOptions options;
  add_prompt(options, prompt, "-");
  EXPECT_EQ(options.args, std::vector<std::string>{"-"});
  EXPECT_EQ(options.stdin_mode, process::Stdio::pipe);
  EXPECT_EQ(options.stdin_data.size(), prompt.size() + 20);
  EXPECT_EQ(options.stdin_data.find('\0'), std::string::npos);
}

// Whichever way each tool is fed (its arguments, its standard input, or a stream-json
// message on it), the text after a NUL reaches it, and the NUL itself never does.
class NulInPromptTest : public testing::AdapterTest {
 protected:
  NulInPromptTest() : AdapterTest({"claude", "gemini", "codex"}) {}
};

TEST_F(NulInPromptTest, ReachesEveryToolWholeWithTheNulReplaced) {
  const std::string frame = "Sign\0in screen"s;
  const std::string message = "Why\0is the button hidden? Answer in French."s;
  struct Case {
    const char* name;
    const char* tool;
    std::function<boost::asio::awaitable<Outcome>(const CLIAdapter&)> call;
    std::string expected;  // what the tool must have received somewhere, whole
  };
  const std::vector<std::string> images = {"data:image/png;base64,iVBORw0KGgo="};
  const Case cases[] = {
      {"Claude chat (prompt on standard input)", "claude",
       [&](const CLIAdapter& a) { return a.chat(std::nullopt, "context", message, 10s); },
       "Why" + kReplacement + "is the button hidden? Answer in French."},
      {"Claude analysis (stream-json message)", "claude",
       [&](const CLIAdapter& a) { return a.analyze_with_base64(images, "Frame: " + frame, 10s); },
       "Frame: Sign" + kReplacement + "in screen"},
      {"Gemini chat (prompt argument)", "gemini",
       [&](const CLIAdapter& a) { return a.chat(std::nullopt, "context", message, 10s); },
       "Why" + kReplacement + "is the button hidden? Answer in French."},
      {"Gemini analysis", "gemini", [&](const CLIAdapter& a) { return a.analyze({}, "Frame: " + frame, 10s); },
       "Frame: Sign" + kReplacement + "in screen"},
      {"Codex chat (prompt argument)", "codex",
       [&](const CLIAdapter& a) { return a.chat(std::nullopt, "context", message, 10s); },
       "Why" + kReplacement + "is the button hidden? Answer in French."},
      {"Codex analysis", "codex", [&](const CLIAdapter& a) { return a.analyze({}, "Frame: " + frame, 10s); },
       "Frame: Sign" + kReplacement + "in screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.set_rule({{"tool", c.tool}, {"steps", json::array({{{"stdout", "{}\n"}}})}});
    const std::size_t before = tools_.calls().size();
    auto adapter = get_adapter(c.tool);
    ASSERT_TRUE(adapter);
    (void)run(c.call(**adapter));
    const auto calls = tools_.calls();
    ASSERT_GT(calls.size(), before);
    const json& call = calls[before];
    std::string received = call["stdin"];
    for (const auto& arg : call["args"]) received += "\n" + arg.get<std::string>();
    EXPECT_THAT(received, HasSubstr(c.expected));
    EXPECT_EQ(received.find('\0'), std::string::npos);
    EXPECT_EQ(received.find("\\u0000"), std::string::npos);
  }
}

}  // namespace
}  // namespace ondrel::cli::common
