/*
 * Runs the Codex adapter against a fake `codex` tool and checks both sides: the arguments,
 * environment and standard input the tool was given, and the result or error the caller gets. A
 * test sets rules that say how the fake answers which call, runs the adapter, then reads the
 * recorded calls. That record grows through a test, which is why some tests take a count first.
 * Sign-in facts come from the credentials file in the home directory, while the account line comes
 * from running the tool.
 */
#include "cli/codex/codex_adapter.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>

#include "cli/codex/auth_file.h"
#include "cli/common/discovery.h"
#include "cli/common/tool_run.h"
#include "cli/registry.h"
#include "core/base64.h"
#include "core/files.h"
#include "process/process.h"
#include "support/adapter_test.h"
#include "support/descriptors.h"
#include "support/fixture_file.h"

namespace ondrel::cli::codex {

using namespace std::chrono_literals;
namespace {
namespace fs = std::filesystem;

json line_step(json value) { return json{{"line", std::move(value)}}; }

// A rule that answers with Codex JSON lines: the thread id, then the text in two pieces.
json answer_rule(const std::string& thread, const std::string& text) {
  // The halves are cut by bytes: "whole" becomes "wh" and "ole". A multi-byte character at the
  // middle would be split, so the text should be plain ASCII. The halves go out under different
  // members, `content` and `message`, so a full answer shows that the adapter joins both forms.
  const std::string first = text.substr(0, text.size() / 2), second = text.substr(text.size() / 2);
  return {{"stdin", "ignore"},
          {"steps", json::array({line_step({{"type", "thread.started"}, {"thread_id", thread}}),
                                 line_step({{"content", first}}), line_step({{"message", second}})})}};
}

[[maybe_unused]] json with(json rule, const char* key, json value) {
  rule[key] = std::move(value);
  return rule;
}

std::string jwt_with_plan(const std::string& plan) {
  // A token has three parts divided by dots; only the middle one, the claims, varies here. It
  // needs the URL form of base64, which has - and _ for + and / and no = padding at the end, so
  // the plain encoding is converted below.
  std::string claims =
      core::base64_encode(json{{std::string(kAuthClaimsMember), {{"chatgpt_plan_type", plan}}}}.dump());
  for (char& ch : claims) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (claims.back() == '=') claims.pop_back();
  return "eyJhbGciOiJub25lIn0." + claims + ".c2ln";
}

class CodexAdapterTest : public testing::AdapterTest {
 protected:
  CodexAdapterTest() : AdapterTest({"codex"}) {}

  // Where two rules fit a call the earlier one answers, so a rule with conditions has to stand
  // before one that takes any call.
  void rules(std::vector<json> list) { tools_.set_scenario(json{{"rules", std::move(list)}}); }
  // The fake speaks the formats of the given release of the tool ("earlier" or "current").
  void rules(const std::string& release, std::vector<json> list) {
    tools_.set_scenario(json{{"release", {{"codex", release}}}, {"rules", std::move(list)}});
  }

  // The plan sits only inside the id token. The old file is truncated and the stream closed within
  // one statement, so the new contents are complete on return and a test may switch accounts by
  // calling this again.
  void write_auth(const std::string& access_token, const std::string& plan) {
    fs::create_directories(home_.path() / ".codex");
    std::ofstream(home_.path() / ".codex" / "auth.json", std::ios::trunc)
        << json{{"tokens", {{"access_token", access_token}, {"id_token", jwt_with_plan(plan)}}}}.dump();
  }

  CodexAdapter adapter_{CodexTimings{std::chrono::milliseconds(400)}};
};

// Both the lines of earlier releases and the events of today's, which also refuse to run
// outside a git repository without "--skip-git-repo-check".
TEST_F(CodexAdapterTest, CommandLinesOfAnalysisAndChat) {
  const char* agent_path = std::getenv("PATH");
  for (const std::string release : {"earlier", "current"}) {
    SCOPED_TRACE(release);
    rules(release, {json{{"stdin", "ignore"},
                         {"steps", json::array({json{{"answer", "Hello"}, {"session_id", "th-1"}}})}}});
    // The fake's record goes on across both releases, so the second round begins at 4 and indexes
    // its own calls from there.
    const std::size_t before = tools_.calls().size();

    auto analysed = run(adapter_.analyze({"/shots/a.png", "/shots/b.png"}, "Rate it.", 1000ms));
    ASSERT_TRUE(analysed) << analysed.error().debug();
    EXPECT_EQ(*analysed, (CLIResult{"Hello", "th-1", std::nullopt}));
    // No images, and a prompt that would read as an option; the "--" in front of it is what keeps
    // it a prompt.
    EXPECT_TRUE(run(adapter_.analyze({}, "-starts with a dash", 1000ms)));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(adapter_.chat(std::nullopt, "ctx", "q", 1000ms)), (CLIResult{"Hello", "th-1", std::nullopt}));
    EXPECT_EQ(run(adapter_.chat(std::string("th-1"), "ctx", "q", 1000ms)), (CLIResult{"Hello", "th-1", std::nullopt}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no notice without a failed resume";

    // In the order of the calls above. A resumed chat carries the context in its prompt just as a
    // fresh one does; only `resume` and the thread id are added, and they come before the options.
    const std::vector<json> expected = {
        {"exec", "--experimental-json", "--skip-git-repo-check", "--image", "/shots/a.png", "--image", "/shots/b.png",
         "--", "Rate it."},
        {"exec", "--experimental-json", "--skip-git-repo-check", "--", "-starts with a dash"},
        {"exec", "--experimental-json", "--skip-git-repo-check", "--", "ctx\n\nUser question:\nq"},
        {"exec", "resume", "th-1", "--experimental-json", "--skip-git-repo-check", "--", "ctx\n\nUser question:\nq"},
    };
    const auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), before + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const json& call = calls[before + i];
      EXPECT_EQ(call["args"], expected[i]);
      EXPECT_EQ(call["env"]["PATH"], agent_path) << "the agent's PATH, unchanged";
      EXPECT_EQ(call["cwd"], common::safe_working_dir().string());
      EXPECT_EQ(call["stdin_id"], file_id("/dev/null")) << "no standard input beside a prompt on the command line";
    }
  }
}

// A failed run says why in the tool's own words: today's releases print their reason as
// events on standard output, with unrelated notices on standard error.
TEST_F(CodexAdapterTest, FailuresCarryTheToolsReason) {
  const std::string reason = "unexpected status 401 Unauthorized: Incorrect API key provided";
  // These lines are ordinary chatter and must not turn up in the error when an event gives the
  // reason.
  const json notices = {{"stderr", "Reading additional input from stdin...\nWARNING: This thread is configured to ask "
                                   "a human for approval.\n"}};
  struct Case {
    const char* name;
    std::string release;
    json steps;
    CLIError expected;
  };
  // A failure event decides even when the exit status is 0, and standard error is the source only
  // where no event names a reason. It is then taken as printed, with its final newline.
  const Case cases[] = {
      {"a failed turn", "current", json::array({notices, json{{"fail", reason}, {"session_id", "th-9"}}}),
       CLIError::execution_failed(reason)},
      {"a failed turn with exit status 0", "current", json::array({json{{"fail", reason}, {"exit", 0}}}),
       CLIError::execution_failed(reason)},
      {"an error the run ends on",
       "current",
       json::array({json{{"line", {{"type", "thread.started"}, {"thread_id", "t"}}}},
                    json{{"line", {{"type", "error"}, {"message", "stream disconnected"}}}}, json{{"exit", 1}}}),
       CLIError::execution_failed("stream disconnected")},
      {"standard error of a failed exit without events", "current",
       json::array({json{{"stderr", "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n"}}, json{{"exit", 1}}}),
       CLIError::execution_failed("Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n")},
      {"an earlier release's failure on standard error", "earlier", json::array({json{{"fail", "quota\n"}}}),
       CLIError::execution_failed("quota\n")},
  };
  for (const auto& c : cases) {
    rules(c.release, {json{{"stdin", "ignore"}, {"steps", c.steps}}});
    auto outcome = run(adapter_.analyze({}, "p", 1000ms));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
  }

  // A retry the tool recovered from is no failure.
  rules("current", {json{{"stdin", "ignore"},
                         {"steps", json::array({json{{"line", {{"type", "error"}, {"message", "Reconnecting... 1/5"}}}},
                                                json{{"answer", "fine"}, {"session_id", "t"}}})}}});
  // The same kind of `error` event as in the case above that ends on one, but here an answer
  // follows, so the run succeeds and the event leaves no trace.
  EXPECT_EQ(run(adapter_.analyze({}, "p", 1000ms)), (CLIResult{"fine", "t", std::nullopt}));
}

// A prompt that does not fit one argument goes to the tool's standard input as "-", which
// the tool reads there; one that fits keeps its place on the command line.
TEST_F(CodexAdapterTest, LongPromptsGoToStandardInput) {
  // One byte less than the constant, for the null that ends an argument.
  const std::size_t limit = common::kMaxArgumentBytes - 1;  // the longest argument there can be
  for (const std::string release : {"earlier", "current"}) {
    SCOPED_TRACE(release);
    // The first rule fits only a call with a lone "-" among its arguments, so the answer tells
    // which way the prompt went.
    rules(release, {json{{"args_contain", {"-"}}, {"steps", json::array({json{{"answer", "from stdin"}}})}},
                    json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "from the argument"}}})}}});
    const std::string question = "\n\nUser question:\nq";
    struct Case {
      const char* name;
      std::function<Outcome(const std::string&)> call;  // with the text the prompt starts with
      std::string suffix;                               // what the adapter adds after it
      std::size_t options;                              // arguments before "--"
    };
    // The counts include the subcommand: `exec`, two flags, `--image` and its path make 5 for the
    // analysis, a fresh chat has 3, and `resume` with its id makes 5 again. With "--" and the
    // prompt that is 7, 5 and 7 arguments.
    const Case cases[] = {
        {"analysis", [&](const std::string& p) { return run(adapter_.analyze({"/a.png"}, p, 10000ms)); }, "", 5},
        {"chat", [&](const std::string& c) { return run(adapter_.chat(std::nullopt, c, "q", 10000ms)); }, question, 3},
        {"resumed chat", [&](const std::string& c) { return run(adapter_.chat(std::string("th"), c, "q", 10000ms)); },
         question, 5},
    };
    for (const auto& c : cases) {
      for (const std::size_t size : {limit, limit + 1, std::size_t{600 * 1024}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
        // `size` is the length of the whole prompt, so the text the adapter appends is taken off
        // first. For a chat that is 18 bytes, and at `limit` the start is `limit - 18`; without
        // this the chat cases would miss the exact boundary.
        const std::string start(size - c.suffix.size(), 'x');
        const std::string prompt = start + c.suffix;
        auto outcome = c.call(start);
        ASSERT_TRUE(outcome) << outcome.error().debug();
        const json call = tools_.calls().back();
        const auto& args = call["args"];
        ASSERT_EQ(args.size(), c.options + 2);
        EXPECT_EQ(args[c.options], "--");
        if (size <= limit) {
          EXPECT_EQ(outcome->response, "from the argument");
          EXPECT_EQ(args.back(), prompt);
          EXPECT_EQ(call["stdin_id"], file_id("/dev/null")) << "no standard input beside a prompt on the command line";
        } else {
          EXPECT_EQ(outcome->response, "from stdin");
          EXPECT_EQ(args.back(), "-");
          EXPECT_EQ(call["stdin"], prompt);
        }
        EXPECT_EQ(call["prompt"], prompt) << "the tool works on the whole prompt";
      }
    }
  }
}

// A resume falls back to a fresh run with the whole context only when the tool cannot find
// the session; any other failure (the model's service, the time limit) ends the turn, within
// its one time limit.
TEST_F(CodexAdapterTest, ResumeFallsBackOnlyWhenTheSessionIsGone) {
  struct Case {
    const char* name;
    json resume_steps;
    std::chrono::milliseconds timeout;
    std::string notice;  // empty: no fallback, the resume's error is the outcome
    CLIError error;
  };
  // Only the message about a missing session starts a second run. An exit with nothing on standard
  // error says nothing of the session, so its error goes to the caller, and a resume that used up
  // the time limit gets no second run with a new one. In the first case `error` is not looked at,
  // since the fallback succeeds.
  const Case cases[] = {
      {"no such session", json::array({json{{"stderr", "Error: No saved session found with ID old-thread\n"}}, json{{"exit", 1}}}),
       1000ms,
       "[Ondrel] Codex session resume failed (CLI execution failed: Error: No saved session found with ID old-thread\n), "
       "falling back to context reconstruction\n",
       CLIError::execution_failed("")},
      {"exit 1 with empty standard error", json::array({json{{"exit", 1}}}), 1000ms, "",
       CLIError::execution_failed("")},
      {"time limit passed", json::array({json{{"sleep_ms", 5000}}}), 300ms, "", CLIError::timeout(300ms)},
  };
  for (const auto& c : cases) {
    rules({json{{"args_prefix", {"exec", "resume"}}, {"stdin", "ignore"}, {"steps", c.resume_steps}},
           answer_rule("new-thread", "full")});
    const std::size_t before = tools_.calls().size();
    ::testing::internal::CaptureStderr();
    auto outcome = run(adapter_.chat(std::string("old-thread"), "whole context", "q", c.timeout));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.notice) << c.name;
    const auto calls = tools_.calls();
    EXPECT_TRUE(gone_within(calls[before]["pid"].get<int>())) << c.name;
    if (c.notice.empty()) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.error) << c.name;
      EXPECT_EQ(calls.size(), before + 1) << c.name << ": no fresh run";
      continue;
    }
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, (CLIResult{"full", "new-thread", std::nullopt})) << c.name;
    ASSERT_EQ(calls.size(), before + 2) << c.name;
    // The tool no longer has the conversation, so the fresh run gets the context in full and no
    // thread id.
    EXPECT_EQ(calls[before + 1]["args"], json::array({"exec", "--experimental-json", "--skip-git-repo-check", "--",
                                                      "whole context\n\nUser question:\nq"}));
  }

  // Both runs failing: the fresh run's failure is the outcome.
  rules({json{{"args_prefix", {"exec", "resume"}}, {"stdin", "ignore"},
              {"steps", json::array({json{{"stderr", "thread not found: t\n"}}, json{{"exit", 1}}})}},
         json{{"stdin", "ignore"}, {"steps", json::array({json{{"stderr", "quota\n"}}, json{{"exit", 2}}})}}});
  ::testing::internal::CaptureStderr();
  auto failed = run(adapter_.chat(std::string("t"), "c", "m", 1000ms));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  // The resume failed with "thread not found", which is what led to the second run; the outcome
  // names only the second failure.
  EXPECT_EQ(failed.error(), CLIError::execution_failed("quota\n"));
}


// What Codex CLI 0.177.3 printed on the plugin's roads, replayed: the analysis with its
// images, a fresh chat and a resumed one.
TEST_F(CodexAdapterTest, RecordedRoadsOfTheCurrentRelease) {
  const char* roads[] = {"codex/0.177.3/exec-experimental-json.jsonl", "codex/0.177.3/exec-resume-experimental-json.jsonl",
                         "codex/0.177.3/exec-experimental-json-image-image-image.jsonl"};
  for (const char* road : roads) {
    SCOPED_TRACE(road);
    rules("current", {testing::replay_rule(road, "ignore")});
    const bool resumed = std::string(road).find("resume") != std::string::npos;
    // The recording with images is replayed through a chat as well: what counts is how the printed
    // events are read, not which call led to them.
    auto outcome = run(adapter_.chat(resumed ? std::optional<std::string>("thread-1") : std::nullopt, "c", "m", 10000ms));
    ASSERT_TRUE(outcome) << outcome.error().debug();
    const json message = testing::recorded_value(road, "item.completed");
    EXPECT_EQ(outcome->response, message["item"]["text"].get<std::string>());
    EXPECT_EQ(outcome->session_id, testing::recorded_value(road, "thread.started")["thread_id"].get<std::string>());
  }
}

// An id that begins with dashes would be taken by the tool as an option. It is refused before any
// process starts, which shows as a failed resume followed by a fresh run: one notice, one recorded
// call.
TEST_F(CodexAdapterTest, SessionIdThatLooksLikeAnOptionIsNotPassed) {
  rules({answer_rule("t", "ok")});
  ::testing::internal::CaptureStderr();
  auto outcome = run(adapter_.chat(std::string("--full-auto"), "c", "m", 1000ms));
  const std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_THAT(notice, ::testing::StartsWith("[Ondrel] Codex session resume failed (CLI execution failed: session id"));
  EXPECT_EQ(recorded_args(), std::vector<json>{json::array(
                                 {"exec", "--experimental-json", "--skip-git-repo-check", "--", "c\n\nUser question:\nm"})});
}

TEST_F(CodexAdapterTest, RunsThatFail) {
  rules({json{{"stdin", "ignore"}, {"steps", json::array({json{{"sleep_ms", 5000}}})}}});
  auto slow = run(adapter_.analyze({}, "p", 200ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "Timeout after 200ms");
  EXPECT_TRUE(gone_within(tools_.calls().back()["pid"].get<int>()));

  rules({json{{"stdin", "ignore"}, {"steps", json::array({json{{"stderr_hex", "41 ff 0a"}}, json{{"exit", 1}}})}}});
  // The byte that is not valid UTF-8 becomes the replacement character U+FFFD, EF BF BD in UTF-8,
  // so a garbled message still reaches the caller as an error.
  EXPECT_EQ(run(adapter_.analyze({}, "p", 1000ms)).error(), CLIError::execution_failed("A\xEF\xBF\xBD\n"));

  // Every argument fits, but together they exceed what the system takes for one program.
  std::vector<fs::path> many(40000, fs::path("/" + std::string(250, 'p') + ".png"));
  // Each path is 255 bytes and takes 256 with its null, so 40,000 of them come to 10,240,000 bytes
  // before the `--image` flags. The system refuses to start the program, which is why the record
  // still holds just the two calls before.
  auto too_many = run(adapter_.analyze(std::move(many), "p", 1000ms));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(),
            "CLI execution failed: Command line too large for the system: Argument list too long (os error 7)");
  EXPECT_EQ(tools_.calls().size(), 2u);

  // With the tool gone, the runs report it as not installed, while the account query, which has no
  // error to give, yields no value.
  fs::remove(tools_.tool_path("codex"));
  EXPECT_FALSE(adapter_.is_installed());
  EXPECT_EQ(run(adapter_.analyze({}, "p", 1000ms)).error().display(), "CLI not installed: codex");
  EXPECT_EQ(run(adapter_.chat(std::string("t"), "c", "m", 1000ms)).error(), CLIError::not_installed("codex"));
  EXPECT_EQ(run(adapter_.account_info()), std::nullopt);
  EXPECT_EQ(tools_.calls().size(), 2u);
}

TEST_F(CodexAdapterTest, SignInFactsFromTheCredentialsFile) {
  EXPECT_FALSE(run(adapter_.is_authenticated())) << "no file";
  EXPECT_FALSE(adapter_.has_free_plan_token());

  // An account on the free plan has an access token and yet counts as signed out;
  // `has_free_plan_token()` lets a caller tell it from having no sign-in at all.
  write_auth("at", "free");
  EXPECT_FALSE(run(adapter_.is_authenticated())) << "the free plan counts as signed out";
  EXPECT_TRUE(adapter_.has_free_plan_token());
  write_auth("at", "pro");
  EXPECT_TRUE(run(adapter_.is_authenticated()));
  EXPECT_FALSE(adapter_.has_free_plan_token());
  write_auth("", "pro");
  EXPECT_FALSE(run(adapter_.is_authenticated()));

  fs::remove(auth_file_path());
  // A directory at the file's path cannot be read as a file, whichever user runs the test. That
  // counts as signed out, unlike a shortage of descriptors, which makes the question throw in a
  // later test.
  fs::create_directory(auth_file_path());
  EXPECT_FALSE(run(adapter_.is_authenticated())) << "an unreadable file";
  EXPECT_FALSE(adapter_.has_free_plan_token());
  EXPECT_TRUE(tools_.calls().empty()) << "the tool is not run for these facts";
}

// The headless sign-in: "codex login --with-api-key" (here the fake tool's current release,
// writing the file as Codex CLI 0.177.3 does) counts as signed in, and only the file is read.
TEST_F(CodexAdapterTest, SignInByApiKeyCounts) {
  rules("current", {json{{"args", {"login", "--with-api-key"}}}});
  process::ProcessOptions login;
  login.program = tools_.tool_path("codex").string();
  login.args = {"login", "--with-api-key"};
  login.stdin_mode = process::Stdio::pipe;
  login.stdin_data = "sk-proj-abc123testkey\n";
  login.stdout_mode = process::Stdio::pipe;
  login.stderr_mode = process::Stdio::pipe;
  auto signed_in = run(process::run_process(std::move(login), std::chrono::milliseconds(10000)));
  ASSERT_TRUE(signed_in && signed_in->status.success());
  // The file as the real tool leaves it.
  ASSERT_EQ(core::read_file(auth_file_path()).value_or(""),
            "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-proj-abc123testkey\"\n}");
  const std::size_t calls = tools_.calls().size();
  EXPECT_TRUE(run(adapter_.is_authenticated()));
  EXPECT_FALSE(adapter_.has_free_plan_token());
  EXPECT_EQ(tools_.calls().size(), calls) << "the tool is not run for the fact";

  struct Case {
    const char* name;
    json file;
    bool signed_in;
  };
  // When tokens are present the plan in them decides and the key is ignored. Without tokens it
  // takes a key that is a non-empty string and a mode of `apikey` or none at all; a ChatGPT mode
  // without tokens is signed out even with a key beside it.
  const Case cases[] = {
      {"a key without a mode (earlier releases)", {{"OPENAI_API_KEY", "sk-1"}}, true},
      {"an empty key", {{"auth_mode", "apikey"}, {"OPENAI_API_KEY", ""}}, false},
      {"a key that is no text", {{"auth_mode", "apikey"}, {"OPENAI_API_KEY", 5}}, false},
      {"a ChatGPT mode without tokens", {{"auth_mode", "chatgpt"}, {"OPENAI_API_KEY", "sk-1"}}, false},
      // An earlier ChatGPT sign-in kept an exchanged key beside its tokens: the plan decides.
      {"a free plan's tokens beside a key",
       {{"OPENAI_API_KEY", "sk-1"}, {"tokens", {{"access_token", "at"}, {"id_token", jwt_with_plan("free")}}}},
       false},
      {"a paid plan's tokens beside a key",
       {{"OPENAI_API_KEY", "sk-1"}, {"tokens", {{"access_token", "at"}, {"id_token", jwt_with_plan("plus")}}}},
       true},
      {"neither", {{"auth_mode", "apikey"}, {"OPENAI_API_KEY", nullptr}}, false},
  };
  for (const auto& c : cases) {
    std::ofstream(auth_file_path(), std::ios::trunc) << c.file.dump();
    EXPECT_EQ(run(adapter_.is_authenticated()), c.signed_in) << c.name;
  }
}

// A sign-in file that cannot be opened for want of descriptors is no "signed out".
TEST_F(CodexAdapterTest, ASignInFileThatCannotBeOpenedIsNoSignedOut) {
  write_auth("at", "pro");
  {
    // The inner scope gives the descriptors back before the last check. Inside it the question
    // cannot be answered, so it throws instead of saying false; the same file then reads as signed
    // in, so the shortage leaves no lasting answer.
    ondrel::testing::DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.exhausted());
    EXPECT_THROW(run(adapter_.is_authenticated()), ProbeNotRun);
  }
  EXPECT_TRUE(run(adapter_.is_authenticated()));
}

TEST_F(CodexAdapterTest, AccountLineFromLoginStatus) {
  struct Case {
    const char* name;
    json steps;
    std::optional<std::string> expected;
  };
  // Standard output wins over standard error if both have text, and blank output or a failed exit
  // gives no line. The slow case has to stay last: the checks after the loop take the last
  // recorded call for it and need its process still asleep.
  const Case cases[] = {
      {"standard output trimmed", json::array({json{{"stdout", "\n  Logged in using ChatGPT \n"}}}),
       "Logged in using ChatGPT"},
      // As 0.177 prints it.
      {"only on standard error", json::array({json{{"stderr", "Logged in using ChatGPT\n"}}}), "Logged in using ChatGPT"},
      {"standard output first", json::array({json{{"stderr", "WARNING: proceeding\n"}}, json{{"stdout", "Logged in using an API key - sk-pro***cdef\n"}}}),
       "Logged in using an API key - sk-pro***cdef"},
      {"blank output", json::array({json{{"stdout", " \n\t"}}}), std::nullopt},
      {"failed exit", json::array({json{{"stdout", "Not logged in"}}, json{{"exit", 1}}}), std::nullopt},
      {"slower than its limit", json::array({json{{"sleep_ms", 1500}}, json{{"stdout", "late"}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    rules({json{{"args", {"login", "status"}}, {"steps", c.steps}}});
    EXPECT_EQ(run(adapter_.account_info()), c.expected) << c.name;
  }
  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 6u);
  // This query runs with the PATH that `build_full_path()` gives, whereas analysis and chat keep
  // the agent's own.
  EXPECT_EQ(calls[0]["env"]["PATH"], common::build_full_path());
  EXPECT_EQ(calls[0]["stdin_id"], file_id("/dev/null"));
  const int slow = calls.back()["pid"].get<int>();
  // Unlike an analysis, which is killed at its limit, the query is only given up on; the 3000 ms
  // below outlast its 1500 ms sleep, so it can end by itself.
  EXPECT_TRUE(testing::process_alive(slow)) << "a slow status query is left to finish";
  EXPECT_TRUE(gone_within(slow, std::chrono::milliseconds(3000)));
}

TEST_F(CodexAdapterTest, StreamingChatIsTheDefaultChain) {
  // The answer, though printed in two pieces, reaches the channel as one message, so this way of
  // calling gives no partial text. The image adds no argument to the command line.
  rules({answer_rule("t", "whole")});
  auto [tx, rx] = core::make_channel<std::string>(4);
  std::vector<std::string> images = {"data:image/png;base64,AAAA"};
  auto outcome = run(adapter_.chat_with_images_streaming(std::nullopt, "c", "m", images, 1000ms, std::move(tx)));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(run(testing::receive_all(std::move(rx))), std::vector<std::string>{"whole"});
  EXPECT_EQ(recorded_args(), std::vector<json>{json::array(
                                 {"exec", "--experimental-json", "--skip-git-repo-check", "--", "c\n\nUser question:\nm"})});

  auto [tx2, rx2] = core::make_channel<TextGrowth>(4);
  // Refused without sending anything, and the sender is released too, or `receive_all` would go on
  // waiting.
  auto refused = run(adapter_.analyze_with_base64_streaming(images, "p", 1000ms, std::move(tx2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "CLI execution failed: analyze_with_base64 not supported for this adapter");
  EXPECT_TRUE(run(testing::receive_all(std::move(rx2))).empty());
}

TEST_F(CodexAdapterTest, HealthEntryOfAFreePlanAccount) {
  rules({json{{"args", {"login", "status"}}, {"steps", json::array({json{{"stdout", "Logged in using ChatGPT\n"}}})}}});
  write_auth("at", "free");
  std::vector<ToolEntrySource> tools;
  // Each entry pairs an adapter with a question of its own for `needsUpgrade`. The free plan makes
  // that true and `authenticated` false, although the tool itself reports being logged in.
  tools.push_back({std::make_unique<CodexAdapter>(), [] { return CodexAdapter().has_free_plan_token(); }});
  const json entries = run(check_clis(std::move(tools)));
  EXPECT_EQ(entries, json::parse(R"([{"accountInfo": "Logged in using ChatGPT", "authenticated": false,
      "displayName": "ChatGPT", "id": "codex", "installed": true, "name": "Codex CLI", "needsUpgrade": true,
      "tokenInfo": null, "usageInfo": null}])"));

  for (const char* id : {"gemini", "codex"}) {
    auto adapter = get_adapter(id);
    ASSERT_TRUE(adapter) << id;
    EXPECT_EQ(tool_id_of_name((*adapter)->name()), id);
  }
}

}  // namespace
}  // namespace ondrel::cli::codex
