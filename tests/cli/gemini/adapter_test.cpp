/*
 * Runs the Gemini adapter against a fake tool with scripted answers, then compares both the
 * outcome and what the fake recorded: arguments, environment, folder and standard input. A test
 * sets its rules first, awaits an adapter call through run(), and reads tools_.calls() last; calls
 * and log lines pile up within a test, so cases remember the size before they start. Prompts
 * travel on two roads, as a "-p" text with "@" file references or as JSON messages of an "--acp"
 * turn that carries images as blocks, and the installed release decides between them for images.
 * The settings, sandbox, release and .env helpers are also tested directly, without a process.
 */
#include "cli/gemini/gemini_adapter.h"

#include <fstream>
#include <sstream>
#include <functional>

#include <gmock/gmock.h>

#include "cli/common/discovery.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "core/select.h"
#include "core/text.h"
#include "cli/common/tool_run.h"
#include "cli/gemini/acp_turn.h"
#include "cli/gemini/release.h"
#include "cli/gemini/sandbox.h"
#include "cli/gemini/sign_in.h"
#include "cli/gemini/tool_process.h"
#include "support/fixture_file.h"
#include "support/adapter_test.h"
#include "support/scoped_env.h"
#include "support/script.h"

namespace ondrel::cli::gemini {

using namespace std::chrono_literals;
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The session id that tests store, list and expect back, in the UUID form that a bracketed entry
// of the session list holds.
const std::string kId = "0b8c2e8e-4a5f-4b7e-9d2c-1f3e5a7b9c0d";

// A rule that answers with a Gemini JSON document.
json answer_rule(const std::string& response, std::optional<std::string> session = std::nullopt) {
  // Without a session the document has no session_id at all, which is what sends the adapter to
  // the session list after the answer.
  json document = {{"response", response}};
  if (session) document["session_id"] = *session;
  return {{"stdin", "ignore"}, {"steps", json::array({json{{"line", document}}})}};
}

// Bound to the listing's arguments, so it has to come before a rule without any, which would
// answer the listing as if it were a prompt.
json listing_rule(const std::string& listing) {
  return {{"args", {"--list-sessions"}}, {"stdin", "ignore"}, {"steps", json::array({json{{"stdout", listing}}})}};
}

// Works on its own copy of the rule and overwrites a key that is already there:
// with(answer_rule("late"), "steps", ...) drops the scripted answer altogether.
json with(json rule, const char* key, json value) {
  rule[key] = std::move(value);
  return rule;
}

class GeminiAdapterTest : public testing::AdapterTest {
 protected:
  GeminiAdapterTest() : AdapterTest({"gemini"}) {}

  // A sandbox command, docker, that the adapter and the tool both find (the fake tool's bin
  // folder is first on the tool's PATH); the machine's own are out of the adapter's sight.
  GeminiOptions short_options() {
    // The script exits 0 whatever it is asked, so a probe of the engine succeeds and analyses of
    // the fixture's adapter get "--sandbox".
    testing::write_script(tools_.bin() / "docker", "exit 0\n");
    // The 400 ms is the limit of a session listing, kept short so that a slow listing can be
    // tested; the second value is the search path for sandbox commands.
    return GeminiOptions{std::chrono::milliseconds(400), tools_.bin().string()};
  }

  // Replaces the whole scenario, including the release and known sessions set before, so a test
  // that needs those has to pass them again.
  void rules(std::vector<json> list) { tools_.set_scenario(json{{"rules", std::move(list)}}); }
  // The fake speaks the formats of the given release of the tool ("earlier" or "current").
  void rules(const std::string& release, std::vector<json> list) {
    tools_.set_scenario(json{{"release", {{"gemini", release}}}, {"rules", std::move(list)}});
  }

  // The user's own settings of the tool stay out of the test.
  testing::ScopedEnv no_sandbox_{"GEMINI_SANDBOX", std::nullopt};
  // Cleared because a value of the user's is passed on as it is, and the command line tests expect
  // the adapter's own "true".
  testing::ScopedEnv no_trust_{"GEMINI_CLI_TRUST_WORKSPACE", std::nullopt};
  testing::ScopedEnv own_home_{"GEMINI_CLI_HOME", std::nullopt};
  // Points at a file that is not created, so the system's defaults count as absent whatever the
  // machine has.
  testing::ScopedEnv no_system_defaults_{"GEMINI_CLI_SYSTEM_DEFAULTS_PATH", (home_.path() / "no-defaults.json").string()};
  // Declared after the variables and built after the base class: short_options() writes into the
  // fake tool's bin folder, which must exist by then.
  GeminiAdapter adapter_{short_options()};
  fs::path tool_ = tools_.tool_path("gemini");
};

// The same command lines for earlier releases and today's, which refuse to run in a folder
// the user has not trusted and a sandbox that finds no command.
TEST_F(GeminiAdapterTest, CommandLinesOfAnalysisAndChat) {
  const std::string working = common::safe_working_dir().string();
  for (const std::string release : {"earlier", "current"}) {
    SCOPED_TRACE(release);
    // The listing rule is there to be left unused. The answers carry a session id, so the exact
    // count of calls further down would show a needless listing.
    rules(release, {listing_rule("[" + kId + "]"),
                    json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "ok"}, {"session_id", "s"}}})}}});
    // Calls of the first release are still recorded when the second one runs, so indexes start
    // from here.
    const std::size_t before = tools_.calls().size();

    auto analysed = run(adapter_.analyze({"/data/shots/a.png", "/other/b.jpg"}, "Look.", 1000ms));
    ASSERT_TRUE(analysed) << analysed.error().debug();
    EXPECT_EQ(*analysed, (CLIResult{"ok", "s", std::nullopt}));
    EXPECT_TRUE(run(adapter_.analyze({}, "Look.", 1000ms)));
    EXPECT_TRUE(run(adapter_.chat(std::nullopt, "ctx", "why?", 1000ms)));
    EXPECT_TRUE(run(adapter_.chat(std::string("stored-id"), "ctx", "why?", 1000ms)));
    // An empty id is not the same as none: it means a chat whose id was lost, and resumes
    // "latest", while std::nullopt above starts a fresh run with no "--resume".
    EXPECT_TRUE(run(adapter_.chat(std::string(), "ctx", "why?", 1000ms)));

    const std::vector<json> expected = {
        {"-p", "@/data/shots/a.png @/other/b.jpg Look.", "--sandbox", "-o", "json", "--include-directories",
         "/data/shots"},
        {"-p", "Look.", "--sandbox", "-o", "json"},
        {"-p", "ctx\n\nUser question:\nwhy?", "-o", "json"},
        {"-p", "ctx\n\nUser question:\nwhy?", "--resume", "stored-id", "-o", "json"},
        {"-p", "ctx\n\nUser question:\nwhy?", "--resume", "latest", "-o", "json"},
    };
    const auto calls = tools_.calls();
    // Fatal, because the loop indexes the calls; a retry or an extra listing would also shift each
    // later comparison by one.
    ASSERT_EQ(calls.size(), before + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const json& call = calls[before + i];
      EXPECT_EQ(call["args"], expected[i]);
      EXPECT_EQ(call["env"]["PATH"], common::build_full_path());
      EXPECT_EQ(call["env"]["GEMINI_CLI_TRUST_WORKSPACE"], "true") << "our own working folder is trusted";
      EXPECT_EQ(call["cwd"], working);
      EXPECT_EQ(core::read_file(workspace_settings_file(working)).value_or("none"),
                "{\"general\":{\"maxAttempts\":4}}\n")
          << "the tool's retries end within the agent's time limits";
      EXPECT_EQ(call["stdin_id"], file_id("/dev/null")) << "no standard input beside a prompt on the command line";
    }
  }

  // The user's own choice of trust is theirs; the tool then says why it refuses.
  testing::ScopedEnv distrust("GEMINI_CLI_TRUST_WORKSPACE", "false");
  // The rule would answer "ok", so the refusal can only come from the release's own trust check,
  // fed by the "false" that the adapter passed through.
  rules("current", {answer_rule("ok", "s")});
  auto refused = run(adapter_.chat(std::nullopt, "ctx", "why?", 1000ms));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().display(),
              HasSubstr("Gemini CLI is not running in a trusted directory. To proceed, either use `--skip-trust`"));
  EXPECT_EQ(tools_.calls().back()["env"]["GEMINI_CLI_TRUST_WORKSPACE"], "false");
}

// The tool's own retries are capped in the workspace's settings, which the tool reads over the
// user's own, only while neither the user's settings nor the system's defaults choose a number
// of attempts; a file of the workspace that is not ours is left as it is.
TEST(GeminiModelAttempts, CappedInTheWorkspaceUnlessTheUserChose) {
  // One text in two roles: what the call writes when nobody has chosen, and what it recognises as
  // its own and takes away once somebody has.
  const std::string ours = "{\"general\":{\"maxAttempts\":4}}\n";
  struct Case {
    const char* name;
    std::optional<std::string> user;      // ~/.gemini/settings.json
    std::optional<std::string> defaults;  // the system's defaults
    std::optional<std::string> before;    // the workspace's settings before the run
    std::optional<std::string> after;     // and after
  };
  // Three outcomes are told apart. With no choice made, the cap is written or kept; with a choice
  // of 9 in commented JSON and our file present, the file is removed so that 9 takes effect; a
  // file with other content comes through unchanged in both situations.
  const Case cases[] = {
      {"no settings", std::nullopt, std::nullopt, std::nullopt, ours},
      {"settings without a choice", R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})", std::nullopt,
       std::nullopt, ours},
      {"ours already", std::nullopt, std::nullopt, ours, ours},
      {"the user's choice", R"({"general":{"maxAttempts":10}})", std::nullopt, std::nullopt, std::nullopt},
      {"the user's choice, with comments", "{\n  // more patience\n  \"general\": {\"maxAttempts\": 9}\n}",
       std::nullopt, ours, std::nullopt},
      {"the system's choice", std::nullopt, R"({"general":{"maxAttempts":2}})", ours, std::nullopt},
      {"a workspace file of someone else's", std::nullopt, std::nullopt, R"({"ui":{"theme":"x"}})",
       R"({"ui":{"theme":"x"}})"},
      {"someone else's, and the user's choice", R"({"general":{"maxAttempts":10}})", std::nullopt,
       R"({"ui":{"theme":"x"}})", R"({"ui":{"theme":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a settings file written by one cannot pass for the
    // result of the next.
    const fs::path dir = testing::make_temp_dir("attempts");
    const fs::path workspace = dir / "workspace", home = dir / "home", defaults = dir / "system-defaults.json";
    // No text means no file, which differs from an empty one; the parent folders are made only
    // when there is something to write.
    const auto put = [](const fs::path& file, const std::optional<std::string>& text) {
      if (!text) return;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *text;
    };
    put(home / ".gemini" / "settings.json", c.user);
    put(defaults, c.defaults);
    put(workspace_settings_file(workspace), c.before);
    keep_model_attempts(workspace, home, defaults);
    auto after = core::read_file(workspace_settings_file(workspace));
    // A failed read is turned into std::nullopt, so "the file is gone" can be compared directly
    // with the expected value.
    EXPECT_EQ(after ? std::optional<std::string>(*after) : std::nullopt, c.after);
    fs::remove_all(dir);
  }
}

// Gemini's sandbox needs docker or podman on Linux; today's releases refuse a "--sandbox" run
// without them (exit 44), and the flag overrides the user's own GEMINI_SANDBOX.
TEST(GeminiSandbox, FlagOnlyWhereTheToolCanHonourIt) {
  testing::TempHome home;
  const fs::path none = home.path() / "none", docker = home.path() / "docker", podman = home.path() / "podman";
  fs::create_directories(none);
  testing::write_script(docker / "docker", "exit 0\n");
  testing::write_script(podman / "podman", "exit 0\n");
  fs::create_directories(none / "podman");  // a folder of that name is no command
  // Adds a relative entry to the search path and, when nothing is appended, an empty one at the
  // end. Neither may lead to a command, nor may the folder called podman in the first entry.
  const std::string none_path = none.string() + ":relative:";
  struct Case {
    std::optional<std::string> variable;
    std::string path;
    bool expected;
  };
  // The variable is trimmed and compared without regard to case, so " TRUE\n" acts as "true" and
  // asks for the flag even where no command is found. A blank value acts as unset and leaves the
  // decision to the search path. With "false", "0" or a command's name the flag stays off although
  // docker or podman is there.
  const Case cases[] = {
      {std::nullopt, none_path, false},
      {std::nullopt, none_path + docker.string(), true},
      {std::nullopt, podman.string() + ":" + none.string(), true},
      {std::nullopt, "", false},
      {"", none_path + docker.string(), true},
      {"  ", none_path, false},
      {"true", none_path, true},
      {" TRUE\n", none_path, true},
      {"1", none_path, true},
      {"false", docker.string(), false},
      {"0", docker.string(), false},
      {"podman", podman.string(), false},  // the tool follows the variable by itself
      {"lxc", docker.string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sandbox_flag_honoured(c.variable, c.path), c.expected)
        << "GEMINI_SANDBOX=" << c.variable.value_or("<unset>") << " PATH=" << c.path;
  }
}

TEST_F(GeminiAdapterTest, AnalysisWithoutASandboxCommandRunsWithoutTheFlag) {
  // An empty folder as the whole search path hides both the machine's engines and the docker
  // script that the fixture wrote.
  const fs::path empty = home_.path() / "empty-bin";
  fs::create_directories(empty);
  GeminiAdapter without{GeminiOptions{std::chrono::milliseconds(400), empty.string()}};
  rules("current", {json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "ok"}, {"session_id", "s"}}})}}});
  ASSERT_TRUE(run(without.analyze({"/data/a.png"}, "Look.", 1000ms)));
  {
    testing::ScopedEnv asked("GEMINI_SANDBOX", "true");
    // The explicit wish brings the flag back without a command in the adapter's sight. The fake
    // accepts it because its own PATH still leads to the fixture's docker.
    ASSERT_TRUE(run(without.analyze({"/data/a.png"}, "Look.", 1000ms)));
  }
  {
    // The tool follows a sandbox command named by the variable; a missing one is its refusal.
    testing::ScopedEnv named("GEMINI_SANDBOX", "ondrel-test-no-such-sandbox");
    auto refused = run(without.analyze({"/data/a.png"}, "Look.", 1000ms));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(),
                HasSubstr("Missing sandbox command 'ondrel-test-no-such-sandbox' (from GEMINI_SANDBOX)"));
  }
  // Three analyses and three calls: the refusal is handed to the caller and not followed by
  // another attempt with other flags.
  const std::vector<json> expected = {
      {"-p", "@/data/a.png Look.", "-o", "json", "--include-directories", "/data"},
      {"-p", "@/data/a.png Look.", "--sandbox", "-o", "json", "--include-directories", "/data"},
      {"-p", "@/data/a.png Look.", "-o", "json", "--include-directories", "/data"},
  };
  EXPECT_EQ(recorded_args(), expected);
}

// Gives an empty string when the file cannot be opened. Its length before a call serves as the
// offset from which that call's lines are cut.
std::string read_log(const fs::path& log) {
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A chat resumes the job's own session; the tool's latest one (which may belong to another
// job, or to a hypotheses call) only where there is no usable id or the tool does not know it.
TEST_F(GeminiAdapterTest, ChatResumesItsOwnSession) {
  const std::string other = "5d1c0f7e-93b2-4c55-a8e1-2b7f4e9d6a13", unknown = "9f0e1d2c-3b4a-4958-8776-655443322110";
  const fs::path log = home_.path() / "agent.log";
  // The log is shared by the whole process, so the test closes it again before the temporary home
  // that holds the file goes away.
  ASSERT_TRUE(core::open_log_file(log));
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> resumed;  // the "--resume" values asked for, in order
    std::string logged;                // what the log says about it ("" for nothing)
  };
  // The number of resumed values is also the number of runs expected. A stored id costs one run,
  // the unknown one costs two, its own and then "latest"; the last four are not passed to the tool
  // at all, since as arguments they would mean something other than a session.
  const Case cases[] = {
      {kId, {kId}, ""},
      {other, {other}, ""},
      {unknown, {unknown, "latest"}, "[INFO] [chat] Gemini does not know session " + unknown +
                                         ", resuming its latest session instead\n"},
      {std::string(), {"latest"}, "[INFO] [chat] No Gemini session id stored for this chat, resuming its latest session\n"},
      {std::string("2"), {"latest"}, "No Gemini session id stored"},  // a number names a position in the list
      {std::string("-h"), {"latest"}, "No Gemini session id stored"},
      {std::string("latest"), {"latest"}, "No Gemini session id stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    // The fake knows just these two sessions, so any other id is refused by its own session check
    // before the scripted answer is used.
    tools_.set_scenario(json{{"release", {{"gemini", "current"}}},
                             {"sessions", {other, kId}},
                             {"rules", {json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "ok"}, {"session_id", kId}}})}}}}});
    const std::size_t before = tools_.calls().size();
    // Cutting the log here keeps a line of an earlier case from satisfying the check, and lets a
    // silent case be compared with an empty string.
    const std::size_t logged_before = read_log(log).size();
    auto outcome = run(adapter_.chat(c.stored, "ctx", "q", 1000ms));
    ASSERT_TRUE(outcome) << outcome.error().debug();
    const auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), before + c.resumed.size());
    for (std::size_t i = 0; i < c.resumed.size(); ++i) {
      EXPECT_EQ(calls[before + i]["args"],
                json::array({"-p", "ctx\n\nUser question:\nq", "--resume", c.resumed[i], "-o", "json"}));
    }
    const std::string logged = read_log(log).substr(logged_before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr(c.logged));
    }
  }
  core::close_log_file();
}

// The session list as today's release prints it: the newest session is the last line.
TEST_F(GeminiAdapterTest, SessionIdFromTodaysSessionList) {
  // Older than kId by its place in the list, which runs from oldest to newest. Taking the first
  // entry would return this one.
  const std::string older = "5d1c0f7e-93b2-4c55-a8e1-2b7f4e9d6a13";
  // The first rule prints the fake's sessions in the format of the current release. The second
  // answers without an id, which is the condition for asking for the list.
  tools_.set_scenario(json{{"release", {{"gemini", "current"}}},
                           {"sessions", {older, kId}},
                           {"rules", {json{{"args", {"--list-sessions"}}, {"stdin", "ignore"}, {"steps", json::array({json{{"session_list", true}}})}},
                                      answer_rule("answer without its id")}}});
  auto outcome = run(adapter_.chat(std::nullopt, "ctx", "q", 1000ms));
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(outcome->session_id, kId);
}

// A docker that is installed but cannot start the sandbox (stopped, unreachable, hanging)
// gets no "--sandbox" run; its answer is asked once and kept, and the log says why once. The
// user's own GEMINI_SANDBOX still wins.
TEST_F(GeminiAdapterTest, SandboxOnlyWhereTheEngineAnswers) {
  const fs::path log = home_.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log));
  // Each run of a docker script appends one line here, so the number of lines is the number of
  // times the engine was asked.
  const fs::path probes = home_.path() / "probes";
  struct Case {
    const char* name;
    std::string docker;  // the script's body
    std::chrono::milliseconds lifetime;
    std::optional<std::string> variable;
    bool flag;
    std::size_t probes;  // over two analyses
    std::string logged;  // the WARN line's end, "" for none
  };
  const std::string stopped =
      "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?' >&2\n"
      "exit 1\n";
  // Over two analyses a kept answer costs one probe, and a lifetime of 0 ms costs two. The hanging
  // engine sleeps 30 s and is given up after 300 ms, which counts as a no. When the user asks for
  // the sandbox the engine is not probed at all, hence 0 probes and the flag although docker is
  // stopped.
  const Case cases[] = {
      {"engine answers", "exit 0\n", kSandboxAnswerLifetime, std::nullopt, true, 1, ""},
      {"engine stopped", stopped, kSandboxAnswerLifetime, std::nullopt, false, 1,
       " info failed (exit status: 1: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
       "daemon running?)\n"},
      {"engine hangs", "/bin/sleep 30\n", kSandboxAnswerLifetime, std::nullopt, false, 1, " info gave no answer within 300 ms\n"},
      {"answer not kept", stopped, 0ms, std::nullopt, false, 2, "Is the docker daemon running?)\n"},
      {"the user asks for it", stopped, kSandboxAnswerLifetime, "true", true, 0, ""},
  };
  // Gives each case its own bin folder, so that the script's path, which the warning names,
  // differs from case to case.
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = home_.path() / ("engine-" + std::to_string(folder++));
    testing::write_script(bin / "docker", "echo probe >> '" + probes.string() + "'\n" + c.docker);
    // The scripts append, so the count has to start from nothing for each case.
    fs::remove(probes);
    testing::ScopedEnv variable("GEMINI_SANDBOX", c.variable);
    // The values in order: the listing's limit, the search path, the limit of one probe and how
    // long its answer is kept.
    GeminiAdapter adapter{GeminiOptions{400ms, bin.string(), 300ms, c.lifetime}};
    // The answer has a session id, so no listing follows and the last recorded call is the
    // analysis itself.
    rules({json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "ok"}, {"session_id", "s"}}})}}});
    const std::size_t logged_before = read_log(log).size();
    // The second round is what separates a kept answer from a repeated question. The limit of 5000
    // ms leaves ample room for the 300 ms spent on a hanging engine.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(run(adapter.analyze({}, "Look.", 5000ms)));
      const json args = tools_.calls().back()["args"];
      EXPECT_EQ(std::find(args.begin(), args.end(), "--sandbox") != args.end(), c.flag) << args.dump();
    }
    std::ifstream counted(probes);
    const std::string counts((std::istreambuf_iterator<char>(counted)), {});
    EXPECT_EQ(static_cast<std::size_t>(std::count(counts.begin(), counts.end(), '\n')), c.probes);
    const std::string logged = read_log(log).substr(logged_before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr("[WARN] [gemini] Analyses run without the tool's sandbox: " + (bin / "docker").string()));
      EXPECT_THAT(logged, ::testing::EndsWith(c.logged));
      // The first and the last match being the same position means exactly one warning, also in
      // the case where the engine was asked twice.
      EXPECT_EQ(logged.find("[WARN]"), logged.rfind("[WARN]")) << "said once";
    }
  }
  core::close_log_file();
}


// What Gemini CLI 0.72.0 printed on the chat roads, replayed: a fresh chat and a resumed one.
TEST_F(GeminiAdapterTest, RecordedRoadsOfTheCurrentRelease) {
  // One recording for each way of starting a chat; the word "resume" in the name decides below
  // whether a stored id is passed.
  for (const char* road : {"gemini/0.72.0/p-o-json.jsonl", "gemini/0.72.0/p-resume-o-json.jsonl"}) {
    SCOPED_TRACE(road);
    rules({testing::replay_rule(road, "ignore")});
    const bool resumed = std::string(road).find("resume") != std::string::npos;
    auto chat = run(adapter_.chat(resumed ? std::optional<std::string>(kId) : std::nullopt, "c", "m", 10000ms));
    ASSERT_TRUE(chat) << chat.error().debug();
    // The expected values are taken from the recording itself, so replacing the recording does not
    // call for new constants here.
    const json document = testing::recorded_value(road, "");
    EXPECT_EQ(chat->response, document["response"].get<std::string>());
    EXPECT_EQ(chat->session_id, document["session_id"].get<std::string>());
  }
}

TEST_F(GeminiAdapterTest, SessionIdFromTheListingOnlyWhenTheAnswerHasNone) {
  // Two entries, with the wanted id in the last one; the first id is there to be passed over.
  rules({listing_rule("Sessions:\n 1. Old (1 day ago) [11111111-2222-3333-4444-555555555555]\n"
                      " 2. New (now) [" + kId + "]\n"),
         with(answer_rule("first"), "call", 1), answer_rule("second", "own-id")});
  // The first answer has no id and is limited to the first call, so this chat has to consult the
  // list. The next chat gets "own-id" with its answer.
  auto listed = run(adapter_.chat(std::nullopt, "c", "m", 1000ms));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->session_id, kId);
  auto own = run(adapter_.chat(std::nullopt, "c", "m", 1000ms));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->session_id, "own-id");

  const auto calls = tools_.calls();
  // Chat, listing, chat. A fourth call would mean that the list was read although the second
  // answer named its session.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["args"], json::array({"--list-sessions"}));
  EXPECT_EQ(calls[1]["env"]["PATH"], common::build_full_path());
  EXPECT_EQ(calls[1]["stdin_id"], file_id("/dev/null"));
}

TEST_F(GeminiAdapterTest, ListingThatFailsGivesNoSessionButKeepsTheAnswer) {
  struct Case {
    const char* name;
    json listing_steps;
  };
  // The first case prints a usable id but exits with 2, so the exit status outweighs the output.
  // The second exits normally and has no bracketed id.
  const Case cases[] = {
      {"failed exit", json::array({json{{"stdout", "[" + kId + "]"}}, json{{"exit", 2}}})},
      {"junk only", json::array({json{{"stdout", "Error: no project\n----\n"}}})},
      // Well past its 400 ms limit, so that it still runs when the answer is back on a busy machine.
      {"slower than its limit", json::array({json{{"sleep_ms", 3000}}, json{{"stdout", "[" + kId + "]"}}})},
  };
  for (const auto& c : cases) {
    // The listing rule stands first, because the answer rule has no arguments to match and would
    // otherwise take the listing too.
    rules({json{{"args", {"--list-sessions"}}, {"stdin", "ignore"}, {"steps", c.listing_steps}}, answer_rule("a")});
    auto outcome = run(adapter_.analyze({}, "p", 1000ms));
    ASSERT_TRUE(outcome) << c.name;
    // A failed listing costs the session id and nothing else; no error or partial id reaches the
    // result.
    EXPECT_EQ(*outcome, (CLIResult{"a", std::nullopt, std::nullopt})) << c.name;
  }
  // The slow listing was abandoned, not killed.
  const auto calls = tools_.calls();
  // The slow case is the last one, so its listing is the last call recorded; the entry is there
  // although the process has not finished.
  const int slow_listing = calls.back()["pid"].get<int>();
  EXPECT_TRUE(testing::process_alive(slow_listing));
  // It ends by itself once its 3000 ms sleep is over, which the 6000 ms allow for. The default
  // wait would be a guess at whether that is long enough.
  EXPECT_TRUE(gone_within(slow_listing, std::chrono::milliseconds(6000)));
}

// The turn's one time limit covers the resume: past it the turn ends, with no fresh run that
// would double the limit.
TEST_F(GeminiAdapterTest, ResumeTimeoutEndsTheTurn) {
  // The inner call limits the rule to resumed runs and the outer one replaces its steps, so "late"
  // is not sent and the run sleeps 5000 ms against a limit of 300 ms. The second rule would answer
  // a fresh run at once, which makes a wrongful fallback visible as a success.
  rules({with(with(answer_rule("late"), "args_contain", {"--resume"}), "steps",
              json::array({json{{"sleep_ms", 5000}}})),
         answer_rule("fresh", "s2")});
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(adapter_.chat(std::string("abc"), "whole context", "q", 300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string notices = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CLIError::timeout(300ms));
  // The notice on standard error belongs to the fallback, so silence here is further proof that
  // none was tried.
  EXPECT_EQ(notices, "");
  // Well below the 5000 ms sleep, so waiting for the tool to end would fail, while a busy machine
  // still has time to spare.
  EXPECT_LT(took, 3000ms) << "one limit for the turn, not one per run";

  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone_within(calls[0]["pid"].get<int>())) << "the timed-out resume is killed";
}

TEST_F(GeminiAdapterTest, FailuresOfARun) {
  struct Case {
    const char* name;
    json steps;
    CLIError expected;
  };
  // The error text is taken from standard error alone: "partial" on standard output is lost and
  // the text stays empty. The leading spaces and the newline are kept, and the lone byte ff
  // becomes the three bytes EF BF BD, since by itself it is not valid UTF-8.
  const Case cases[] = {
      {"exit 1 with standard output only", json::array({json{{"stdout", "partial"}}, json{{"exit", 1}}}),
       CLIError::execution_failed("")},
      {"standard error untrimmed and made valid UTF-8",
       json::array({json{{"stderr", "  bad\n"}}, json{{"stderr_hex", "ff"}}, json{{"exit", 3}}}),
       CLIError::execution_failed("  bad\n\xEF\xBF\xBD")},
      {"killed by a signal", json::array({json{{"kill_self", 9}}}), CLIError::execution_failed("")},
      {"slower than the limit", json::array({json{{"sleep_ms", 3000}}}), CLIError::timeout(200ms)},
  };
  for (const auto& c : cases) {
    rules({json{{"stdin", "ignore"}, {"steps", c.steps}}});
    // No stored id, so each case is one run. The 200 ms limit matters for the last case, whose
    // tool sleeps for 3000 ms.
    auto outcome = run(adapter_.chat(std::nullopt, "c", "m", 200ms));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
  }

  // A resume that fails otherwise than by its session is the turn's failure: no fresh run.
  rules({json{{"stdin", "ignore"}, {"steps", json::array({json{{"stderr", "no"}}, json{{"exit", 1}}})}}});
  ::testing::internal::CaptureStderr();
  auto resumed = run(adapter_.chat(std::string("x"), "c", "m", 1000ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "CLI execution failed: no");
  // Four cases and this resume. A sixth call would be the fallback that an ordinary failure must
  // not cause.
  EXPECT_EQ(tools_.calls().size(), 5u);

  // Both runs failing, the resume because the tool knows no such session: the fallback's
  // failure is the outcome, with one notice.
  rules({json{{"args_contain", {"--resume"}}, {"stdin", "ignore"},
              {"steps", json::array({json{{"stderr", "Error resuming session: No previous sessions found for this project.\n"}},
                                     json{{"exit", 42}}})}},
         json{{"stdin", "ignore"}, {"steps", json::array({json{{"stderr", "no"}}, json{{"exit", 1}}})}}});
  ::testing::internal::CaptureStderr();
  auto both = run(adapter_.chat(std::string("x"), "c", "m", 1000ms));
  const std::string notices = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(both);
  // Both failures have text; the one reported is that of the fresh run, "no", while the resume's
  // own goes into the notice.
  EXPECT_EQ(both.error().display(), "CLI execution failed: no");
  EXPECT_EQ(notices, "[Ondrel] Gemini session resume failed (CLI execution failed: Error resuming session: No "
                     "previous sessions found for this project.\n), falling back to context reconstruction\n");
  EXPECT_EQ(tools_.calls().size(), 5u + 3u) << "the session, the latest one, then a fresh run";
}

// A prompt that does not fit one argument goes to standard input after an empty "-p"; the
// tool reads it there and puts it before the (empty) "-p" text, so it works on it whole.
TEST_F(GeminiAdapterTest, LongPromptsGoToStandardInput) {
  const std::size_t limit = common::kMaxArgumentBytes - 1;  // the longest argument there can be
  // What the adapter appends for the question "q", 18 bytes long. It is counted in the size of the
  // prompt, so the context has to be that much shorter.
  const std::string question = "\n\nUser question:\nq";
  for (const std::string release : {"earlier", "current"}) {
    SCOPED_TRACE(release);
    // The first rule matches an empty text after "-p" and reads standard input; the second takes a
    // prompt given as an argument. The response therefore tells which road the prompt took.
    rules(release, {json{{"args_prefix", {"-p", ""}}, {"steps", json::array({json{{"answer", "from stdin"}, {"session_id", "s"}}})}},
                    json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "from the argument"}, {"session_id", "s"}}})}}});
    struct Case {
      const char* name;
      std::function<Outcome(const std::string&)> call;  // with the text the prompt starts with
      std::string suffix;                               // what the adapter adds after it
      // Analysis adds --sandbox, -o and json, a plain chat -o and json, and a resumed one --resume
      // and the id as well, giving 3, 2 and 4.
      std::size_t flags;                                // arguments after the prompt
    };
    const Case cases[] = {
        {"analysis", [&](const std::string& p) { return run(adapter_.analyze({}, p, 10000ms)); }, "", 3},
        {"chat", [&](const std::string& c) { return run(adapter_.chat(std::nullopt, c, "q", 10000ms)); }, question, 2},
        {"resumed chat", [&](const std::string& c) { return run(adapter_.chat(std::string("s"), c, "q", 10000ms)); },
         question, 4},
    };
    for (const auto& c : cases) {
      // The longest prompt that fits, the shortest that does not, and 614400 bytes as one far
      // beyond the boundary.
      for (const std::size_t size : {limit, limit + 1, std::size_t{600 * 1024}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
        // Filled so that the finished prompt has exactly the wanted size: for a chat of limit
        // bytes the context is limit - 18 bytes. Measuring the context alone would pick the wrong
        // road near the boundary.
        const std::string start(size - c.suffix.size(), 'x');
        const std::string prompt = start + c.suffix;
        auto outcome = c.call(start);
        ASSERT_TRUE(outcome) << outcome.error().debug();
        const json call = tools_.calls().back();
        const auto& args = call["args"];
        // The same count on both roads, because the long prompt leaves an empty argument in its
        // place and the flags do not move.
        ASSERT_EQ(args.size(), 2 + c.flags);
        EXPECT_EQ(args[0], "-p");
        if (size <= limit) {
          EXPECT_EQ(outcome->response, "from the argument");
          EXPECT_EQ(args[1], prompt);
          EXPECT_EQ(call["stdin_id"], file_id("/dev/null")) << "no standard input beside a prompt on the command line";
        } else {
          EXPECT_EQ(outcome->response, "from stdin");
          EXPECT_EQ(args[1], "");
          EXPECT_EQ(call["stdin"], prompt);
        }
        EXPECT_EQ(call["prompt"], prompt) << "the tool works on the whole prompt";
      }
    }
  }
}

// A file that does not exist gives an empty list, while a line that is not JSON throws and fails
// the test.
std::vector<json> read_lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A message without a method is the client's answer to a request made by the tool, shown as
// "<reply>" so that its place in the order can be checked too.
std::vector<std::string> methods_of(const std::vector<json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.contains("method") ? m["method"].get<std::string>() : "<reply>");
  return out;
}

class GeminiImagesTest : public GeminiAdapterTest {
 protected:
  // The members below are initialised before this body runs, and home_ belongs to the base class,
  // so the paths and bytes are ready to be written.
  GeminiImagesTest() {
    fs::create_directories(shots_);
    std::ofstream(shots_ / "a.png", std::ios::binary) << png_;
    std::ofstream(shots_ / "b.jpg", std::ios::binary) << jpeg_;
  }

  json acp_rule(json acp) {
    // Has the fake write the client's messages to acp_log_, from which acp_messages() reads them.
    // The path is added to the rule's own copy of the script.
    acp["log"] = acp_log_.string();
    return {{"args_contain", {"--acp"}}, {"stdin", "ignore"}, {"steps", json::array({json{{"acp", acp}}})}};
  }
  std::vector<json> acp_messages() const { return read_lines(acp_log_); }
  // The content blocks of the last prompt sent.
  json last_prompt() const {
    // A later prompt overwrites an earlier one, and the value stays null when no prompt was sent,
    // which no expected array equals.
    json prompt;
    for (const auto& m : acp_messages())
      if (m.value("method", "") == "session/prompt") prompt = m["params"]["prompt"];
    return prompt;
  }

  // The leading signature is what matters: the media type sent with each image follows from it.
  // The rest is filler that must come through the base64 unchanged.
  const std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", jpeg_ = "\xFF\xD8\xFF\xE0jpeg";
  const fs::path shots_ = home_.path() / "shots", acp_log_ = home_.path() / "acp.jsonl";
  // The id that the fake gives a session made by session/new, so seeing it in a result means that
  // a new session was started.
  const std::string created_ = "7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09";
};

// Releases whose "@" references lose the images get them as image blocks of an ACP turn;
// the releases before keep the references, which they read as images.
TEST_F(GeminiImagesTest, AnalysisScreenshotsReachTheModelAsImages) {
  struct Case {
    std::optional<std::string> release;  // none: not laid out as npm installs it
    bool acp;
  };
  // Releases on both sides of the change, a nightly build whose suffix must not spoil the
  // comparison, and a later major version.
  const Case cases[] = {{"0.72.0", true}, {"0.72.1-nightly.20261220.gabc", true}, {"1.0.0", true},
                        {"0.61.0", false}, {"0.40.0", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release.value_or("<unknown>"));
    if (c.release) testing::install_gemini_release(tools_, home_.path() / ("pkg-" + *c.release), *c.release);
    // Messages of an earlier case must not be mistaken for this one's; a case by reference leaves
    // no such file.
    fs::remove(acp_log_);
    // Both roads are scripted in each case, so it is the adapter's choice, not the lack of a rule,
    // that decides the answer. The ACP script cuts an attempt at "Thr", sends the answer in three
    // pieces and asks for permission on the way.
    rules("current", {acp_rule({{"answer", "Three problems."}, {"pieces", 3}, {"restart", "Thr"}, {"ask_permission", true}}),
                      json{{"stdin", "ignore"}, {"steps", json::array({json{{"answer", "by reference"}, {"session_id", "s"}}})}}});
    const std::size_t before = tools_.calls().size();
    auto outcome = run(adapter_.analyze({shots_ / "a.png", shots_ / "b.jpg"}, "Look.", 10000ms));
    ASSERT_TRUE(outcome) << outcome.error().debug();
    const auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), before + 1) << "one run, and no session listing";
    if (!c.acp) {
      EXPECT_EQ(outcome->response, "by reference");
      EXPECT_EQ(calls.back()["args"][1], "@" + (shots_ / "a.png").string() + " @" + (shots_ / "b.jpg").string() + " Look.");
      continue;
    }
    // The model's name is reported on this road only; the plain JSON answers scripted here leave
    // it unset. "Thr" from the attempt that was broken off is not part of the text.
    EXPECT_EQ(*outcome, (CLIResult{"Three problems.", created_, "gemini-3.8-flash"}));
    // Neither prompt nor paths are on the command line; they follow as messages. The sandbox flag
    // applies as it does to a run with "-p".
    EXPECT_EQ(calls.back()["args"], json::array({"--acp", "--sandbox"}));
    EXPECT_EQ(calls.back()["cwd"], common::safe_working_dir().string());
    const auto messages = acp_messages();
    // The reply at the end answers the tool's request for permission. The exact list also rules
    // out a second session or prompt.
    EXPECT_EQ(methods_of(messages), (std::vector<std::string>{"initialize", "session/new", "session/prompt", "<reply>"}));
    EXPECT_EQ(messages[1]["params"], (json{{"cwd", common::safe_working_dir().string()}, {"mcpServers", json::array()}}));
    // The images come first, in the order of the paths, each with the media type of its own bytes,
    // and the instruction follows as the last block.
    EXPECT_EQ(last_prompt(), json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", core::base64_encode(png_)}},
                                          {{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", core::base64_encode(jpeg_)}},
                                          {{"type", "text"}, {"text", "Look."}}}));
    EXPECT_EQ(messages[3]["result"], (json{{"outcome", {{"outcome", "cancelled"}}}})) << "the tool may not act";
  }
}

// Where the images cannot go as images, the analysis still runs by reference, and the log
// says once that this release of the tool did not receive them.
TEST_F(GeminiImagesTest, ReleaseThatCannotTakeTheImagesIsNamedInTheLog) {
  const fs::path log = home_.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log));
  testing::install_gemini_release(tools_, home_.path() / "pkg", "0.72.0");
  struct Case {
    const char* name;
    json acp_rule;
    std::string reason;
  };
  // The two cases fail at different points: one tool answers initialize but lacks the ability, the
  // other exits before any answer. In the second the reason is the tool's standard error, whose
  // newline has to be escaped to keep the log entry on one line.
  const Case cases[] = {
      {"no image prompts", acp_rule({{"images", false}}), "it offers no image prompts"},
      {"no such mode",
       json{{"args_contain", {"--acp"}}, {"stdin", "ignore"},
            {"steps", json::array({json{{"stderr", "Unknown argument: acp\n"}}, json{{"exit", 1}}})}},
       "no answer to initialize: Unknown argument: acp\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second rule serves the run by reference that follows the ACP attempt; its arguments lack
    // "--acp", so the first does not apply.
    rules("current", {c.acp_rule, answer_rule("text only", "s")});
    const std::size_t logged_before = read_log(log).size();
    auto outcome = run(adapter_.analyze({shots_ / "a.png"}, "Look.", 10000ms));
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(outcome->response, "text only");
    EXPECT_EQ(tools_.calls().back()["args"][0], "-p");
    const std::string logged = read_log(log).substr(logged_before);
    EXPECT_THAT(logged, HasSubstr("[WARN] [gemini] Gemini CLI 0.72.0 did not receive the screenshots (" +
                                  core::escape_controls(c.reason) + "); it answers from the text alone\n"));
    // Two equal positions mean a single warning for this analysis, although two processes were
    // started for it.
    EXPECT_EQ(logged.find("did not receive"), logged.rfind("did not receive")) << "once per run";
  }
  core::close_log_file();
}

// An image chat with today's release continues the job's own session with the images as
// images; the replayed history is not part of the answer.
TEST_F(GeminiImagesTest, ImageChatContinuesItsOwnSession) {
  const fs::path log = home_.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log));
  testing::install_gemini_release(tools_, home_.path() / "pkg", "0.72.0");
  const std::string unknown = "9f0e1d2c-3b4a-4958-8776-655443322110";
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> methods;
    std::optional<std::string> session;  // the result's
    std::string logged;
  };
  // The unknown id is tried once with session/load, then session/new follows in the same
  // conversation, so "initialize" appears once. "12" is no usable id and is not tried. Each turn
  // that starts anew returns created_ and not the stored id.
  const Case cases[] = {
      {kId, {"initialize", "session/load", "session/prompt"}, kId, ""},
      {std::nullopt, {"initialize", "session/new", "session/prompt"}, created_, ""},
      {unknown, {"initialize", "session/load", "session/new", "session/prompt"}, created_,
       "[INFO] [chat] Gemini cannot load session " + unknown + " (Internal error: Invalid session identifier"},
      {std::string("12"), {"initialize", "session/new", "session/prompt"}, created_,
       "[INFO] [chat] No Gemini session id stored for this chat, asking in a new session with the whole context\n"},
  };
  // The image in the middle cannot be decoded. It is dropped without failing the turn, which is
  // why two image blocks are expected below and not three.
  const std::vector<std::string> images = {"data:image/png;base64," + core::base64_encode(png_), "data:image/png;base64,not base64",
                                           "data:image/jpeg;base64," + core::base64_encode(jpeg_)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    fs::remove(acp_log_);
    // Only kId is known to the fake, which makes the load of the other id fail and the fallback to
    // a new session happen.
    tools_.set_scenario(json{{"release", {{"gemini", "current"}}}, {"sessions", {kId}},
                             {"rules", {acp_rule({{"answer", "The button is hidden."}, {"pieces", 2}})}}});
    const std::size_t logged_before = read_log(log).size();
    auto [tx, rx] = core::make_channel<std::string>(4);
    auto outcome = run(adapter_.chat_with_images_streaming(c.stored, "ctx", "q", images, 10000ms, std::move(tx)));
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (CLIResult{"The button is hidden.", c.session, "gemini-3.8-flash"}));
    // The tool sent two pieces but the channel carries one: the text is held back until the turn
    // has succeeded, since a retry could still make the earlier pieces void. The channel can be
    // read after the turn because its capacity of 4 is enough.
    EXPECT_EQ(run(testing::receive_all(std::move(rx))), std::vector<std::string>{"The button is hidden."});
    const auto messages = acp_messages();
    EXPECT_EQ(methods_of(messages), c.methods);
    if (c.methods[1] == "session/load") {
      EXPECT_EQ(messages[1]["params"]["sessionId"], *c.stored);
    }
    // The context goes before the images and the question after them, each with its blank lines,
    // so the text blocks joined together read like a plain chat's prompt.
    EXPECT_EQ(last_prompt(), json::array({{{"type", "text"}, {"text", "ctx\n\n"}},
                                          {{"type", "image"}, {"mimeType", "image/png"}, {"data", core::base64_encode(png_)}},
                                          {{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", core::base64_encode(jpeg_)}},
                                          {{"type", "text"}, {"text", "\n\nUser question:\nq"}}}));
    const std::string logged = read_log(log).substr(logged_before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr(c.logged));
    }
  }
  // Images sent as blocks leave nothing behind on disk. The folder itself has to exist here,
  // because is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(home_.path() / ".ondrel" / "tmp"));
  core::close_log_file();
}

// A recorded ACP turn replayed at once; the tool then stays until the client is done with it
// (each request finds its answer already written).
json acp_replay_rule(const std::string& relative) {
  json rule = with(testing::replay_rule(relative, "ignore"), "args_contain", {"--acp"});
  // Added after the recorded lines, so the process does not exit while the client is still writing
  // requests to it.
  rule["steps"].push_back(json{{"sleep_ms", 3000}});
  return rule;
}

// The answer a recorded ACP turn gave: its message chunks after the last mark of a new
// attempt, as the tool's client would show them.
std::string recorded_acp_answer(const std::string& relative) {
  std::string answer;
  std::istringstream lines(testing::fixture_text("tools/" + relative));
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions gives a discarded value for a line that is not JSON; it is no
    // object and is skipped like any other message that does not matter here.
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("method", "") != "session/update") continue;
    const json& update = message["params"]["update"];
    const bool retry = update.contains("_meta") && update["_meta"].value("retry", false);
    // The mark of a new attempt voids what came before: "The wh", the mark, then "The whole
    // answer." gives "The whole answer."
    if (update.value("sessionUpdate", "") == "agent_thought_chunk" && retry) answer.clear();
    if (update.value("sessionUpdate", "") != "agent_message_chunk") continue;
    // A message chunk can carry the mark itself. The text is cleared before its own is added,
    // since that text already belongs to the new attempt.
    if (update.contains("_meta") && update["_meta"].value("reset", false)) answer.clear();
    answer += update["content"].value("text", "");
  }
  return answer;
}

// What Gemini CLI 0.72.0 printed in its ACP mode on the analysis with screenshots, replayed.
TEST_F(GeminiImagesTest, RecordedAcpTurnOfTheCurrentRelease) {
  testing::install_gemini_release(tools_, home_.path() / "pkg", "0.72.0");
  const std::string road = "gemini/0.72.0/acp.jsonl";
  rules("current", {acp_replay_rule(road)});
  auto outcome = run(adapter_.analyze({shots_ / "a.png"}, "Look.", 10000ms));
  ASSERT_TRUE(outcome) << outcome.error().debug();
  const std::string expected = recorded_acp_answer(road);
  // Guards the comparison below, which would otherwise hold for a recording without any answer and
  // an adapter that returns nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(outcome->response, expected);
}

// Turns of Gemini CLI 0.72.0 that failed on every attempt, as recorded: the chat fails with the
// tool's own error, and nothing of the attempts (their cut texts, the notices of the retries)
// reaches the plugin.
TEST_F(GeminiImagesTest, RecordedFailedTurnsOfTheCurrentRelease) {
  struct Case {
    const char* road;
    const char* error;
    const char* notice;  // a line the recording must hold, or none
  };
  const Case cases[] = {
      // The model stream was reset on every attempt: the tool marks each new attempt and ends
      // the turn with an error.
      {"gemini/0.72.0/acp-cut.jsonl", "terminated", nullptr},
      // The model service answered 429 to each attempt, recorded with the agent's cap of
      // attempts in the workspace settings: "[Retry 3/4]" is its last notice.
      {"gemini/0.72.0/acp-429.jsonl", "Resource has been exhausted (e.g. check quota).", "[Retry 3/4]"},
  };
  testing::install_gemini_release(tools_, home_.path() / "pkg", "0.72.0");
  std::vector<std::string> images = {"data:image/png;base64," + core::base64_encode(png_)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    // Makes sure that the recording really holds a retry notice; without one, its absence from the
    // result would prove nothing.
    if (c.notice) {
      ASSERT_THAT(testing::fixture_text(std::string("tools/") + c.road), HasSubstr(c.notice));
    }
    rules("current", {acp_replay_rule(c.road)});
    auto [tx, rx] = core::make_channel<std::string>(4);
    auto outcome = run(adapter_.chat_with_images_streaming(kId, "ctx", "q", images, 10000ms, std::move(tx)));
    // On failure the message shows the text that was wrongly taken for an answer.
    ASSERT_FALSE(outcome) << outcome->response;
    EXPECT_EQ(outcome.error(), CLIError::execution_failed(c.error));
    // Reading to the end also shows that the sender was released on the failing path, as the
    // channel has to close for this to return.
    EXPECT_TRUE(run(testing::receive_all(std::move(rx))).empty());
  }
}

TEST_F(GeminiImagesTest, FailedTurns) {
  testing::install_gemini_release(tools_, home_.path() / "pkg", "0.72.0");
  // A resumed turn that fails for the model's service ends at once with its failure: a new
  // session would meet the same, and the turn has one time limit.
  tools_.set_scenario(json{{"release", {{"gemini", "current"}}},
                           {"rules", {acp_rule({{"prompt_error", "Rate limit exceeded. Try again later."}})}}});
  std::vector<std::string> images = {"data:image/png;base64," + core::base64_encode(png_)};
  auto [tx, rx] = core::make_channel<std::string>(4);
  auto failed = run(adapter_.chat_with_images_streaming(kId, "ctx", "q", images, 10000ms, std::move(tx)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CLIError::execution_failed("Rate limit exceeded. Try again later."));
  EXPECT_TRUE(run(testing::receive_all(std::move(rx))).empty());
  // The session loaded without trouble and the prompt failed, so there is no session/new after it:
  // the fallback depends on the load failing, not on the turn failing.
  EXPECT_EQ(methods_of(acp_messages()), (std::vector<std::string>{"initialize", "session/load", "session/prompt"}));

  // A tool that does not answer is killed at the time limit.
  rules("current", {json{{"args_contain", {"--acp"}}, {"stdin", "ignore"}, {"steps", json::array({json{{"sleep_ms", 10000}}})}}});
  // The fake sleeps 10000 ms without answering initialize, so the limit has to cover the opening
  // exchange and not just the prompt.
  auto late = run(adapter_.analyze({shots_ / "a.png"}, "Look.", 300ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), CLIError::timeout(300ms));
  EXPECT_TRUE(gone_within(tools_.calls().back()["pid"].get<int>()));
}

// When the model's stream breaks off, Gemini CLI retries and streams each attempt into the
// same turn: the answer is the last attempt's text alone, and a turn whose last attempt broke
// off too is a failure that says so, never an answer, even when the tool ends it as answered.
TEST_F(GeminiImagesTest, RetriedAttemptsGiveTheLastOneOnly) {
  testing::install_gemini_release(tools_, home_.path() / "pkg", "0.72.0");
  struct Case {
    const char* name;
    json acp;
    std::optional<std::string> answer;  // none: the turn fails
  };
  // A single text or a list in "restart" gives the attempts that broke off, in order, and "cut"
  // breaks the last one as well. The last case has no text in its final attempt, and "The wh" from
  // the attempt before must not be offered in its place.
  const Case cases[] = {
      {"one cut attempt, then the whole answer",
       {{"answer", "The whole answer."}, {"pieces", 3}, {"restart", "The wh"}}, "The whole answer."},
      {"three cut attempts, then the whole answer",
       {{"answer", "The whole answer."}, {"restart", json::array({"The", "The who", "T"})}}, "The whole answer."},
      {"every attempt cut",
       {{"answer", "The whole"}, {"restart", json::array({"The wh", "The w", "The who"})}, {"cut", true}}, std::nullopt},
      {"every attempt cut, the last one before any text",
       {{"answer", ""}, {"restart", json::array({"The wh"})}, {"cut", true}}, std::nullopt},
  };
  std::vector<std::string> images = {"data:image/png;base64," + core::base64_encode(png_)};
  for (const auto& c : cases) {
    // The rule has no limit on calls, so it serves both the chat and the analysis that follow, and
    // the two are held to the same result.
    rules("current", {acp_rule(c.acp)});
    auto [tx, rx] = core::make_channel<std::string>(4);
    auto outcome = run(adapter_.chat_with_images_streaming(std::nullopt, "ctx", "q", images, 10000ms, std::move(tx)));
    const auto sent = run(testing::receive_all(std::move(rx)));
    auto analysis = run(adapter_.analyze({shots_ / "a.png"}, "Look.", 10000ms));
    if (c.answer) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().debug();
      EXPECT_EQ(outcome->response, *c.answer) << c.name;
      // One element, however many pieces and restarts there were: the receiver has no means of
      // taking back text that it has already been given.
      EXPECT_EQ(sent, std::vector<std::string>{*c.answer}) << c.name;
      ASSERT_TRUE(analysis) << c.name;
      EXPECT_EQ(analysis->response, *c.answer) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome) << c.name << ": answered " << outcome->response;
    EXPECT_EQ(outcome.error().kind, CLIError::Kind::ExecutionFailed) << c.name;
    EXPECT_THAT(outcome.error().text, HasSubstr("broke off")) << c.name;
    EXPECT_THAT(outcome.error().text, HasSubstr("NO_FINISH_REASON")) << c.name << ": the tool's own reason";
    EXPECT_TRUE(sent.empty()) << c.name << ": nothing of a cut answer reaches the plugin";
    ASSERT_FALSE(analysis) << c.name;
    // Chat and analysis must report the same kind and text, so that a broken stream reads alike
    // wherever it happens.
    EXPECT_EQ(analysis.error(), outcome.error()) << c.name;
  }
}

// The change lies between 0.61.9 and 0.62.0. A release that cannot be read as a full version, such
// as "1" or "unknown", counts as one that reads references, so the adapter stays on the "-p" road
// when in doubt.
TEST(GeminiRelease, ReadsImageReferences) {
  const std::pair<const char*, bool> cases[] = {{"0.61.0", true}, {"0.61.9", true}, {"0.1.22", true},
                                                {"0.62.0", false}, {"0.72.0", false}, {"1.2.3", false},
                                                {"", true}, {"unknown", true}, {"1", true}};
  for (const auto& [release, reads] : cases) EXPECT_EQ(reads_image_references(release), reads) << release;
}

TEST(GeminiAcp, ModelOfAPromptResult) {
  // Builds the nesting in which the counts arrive: _meta, quota, then model_usage as a list with
  // one entry for each model.
  const auto usage = [](json entries) { return json{{"_meta", {{"quota", {{"model_usage", std::move(entries)}}}}}}; };
  const auto entry = [](const char* model, json out) {
    return json{{"model", model}, {"token_count", {{"output_tokens", std::move(out)}}}};
  };
  // Counts as parsed from the tool's text: unsigned.
  EXPECT_EQ(acp_model(usage(json::array({entry("a", 9u), entry("b", 5u)}))), "a");
  EXPECT_EQ(acp_model(usage(json::array({entry("b", 5u), entry("a", 5u)}))), "b") << "ties go to the name sorting last";
  EXPECT_EQ(acp_model(usage(json::array({entry("a", "many"), entry("b", 0u)}))), "b");
  EXPECT_EQ(acp_model(usage(json::array())), std::nullopt);
  EXPECT_EQ(acp_model(json{{"stopReason", "end_turn"}}), std::nullopt);
}

TEST_F(GeminiAdapterTest, NotInstalledStartsNothing) {
  // The tool is removed after the adapter was built, so the adapter has to look for it at each
  // call and cannot rely on what it found at the start.
  fs::remove(tool_);
  EXPECT_FALSE(adapter_.is_installed());
  auto outcome = run(adapter_.analyze({}, "p", 1000ms));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "CLI not installed: gemini");
  EXPECT_EQ(run(adapter_.chat(std::string("s"), "c", "m", 1000ms)).error(), CLIError::not_installed("gemini"));
  auto [tx, rx] = core::make_channel<std::string>(4);
  std::vector<std::string> images = {"data:image/png;base64,AAAA"};
  EXPECT_FALSE(run(adapter_.chat_with_images_streaming(std::nullopt, "c", "m", images, 1000ms, std::move(tx))));
  EXPECT_TRUE(run(testing::receive_all(std::move(rx))).empty());
  // Either state is fine: the temporary folder was not made at all, or it was made and is empty
  // again. Testing existence first keeps is_empty from throwing.
  EXPECT_FALSE(fs::exists(home_.path() / ".ondrel" / "tmp") && !fs::is_empty(home_.path() / ".ondrel" / "tmp"));
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(GeminiAdapterTest, SignInFactsFromTheFiles) {
  const fs::path dir = home_.path() / ".gemini";
  EXPECT_FALSE(run(adapter_.is_authenticated()));
  EXPECT_EQ(run(adapter_.account_info()), "Authenticated");

  fs::create_directories(dir);
  // The link is made before its target, so it dangles at first. Writing elsewhere.json below
  // brings it to life, and from then on each credential is read through the link.
  fs::create_symlink(dir / "elsewhere.json", dir / "oauth_creds.json");
  EXPECT_FALSE(run(adapter_.is_authenticated())) << "a dangling link is no credential";
  // The tool skips a credentials file it cannot use and then counts as signed out.
  for (const char* unusable : {"not even JSON", "{}", R"(["ya29.token"])", R"({"access_token": ""})",
                               R"({"access_token": 5, "refresh_token": null})"}) {
    std::ofstream(dir / "elsewhere.json", std::ios::trunc) << unusable;
    EXPECT_FALSE(run(adapter_.is_authenticated())) << unusable;
  }
  // One of the two tokens is enough: a refresh token without an access token counts as signed in,
  // and so does the reverse.
  for (const char* usable : {R"({"access_token": "ya29.token", "token_type": "Bearer"})",
                             R"({"refresh_token": "1//0refresh"})"}) {
    std::ofstream(dir / "elsewhere.json", std::ios::trunc) << usable;
    EXPECT_TRUE(run(adapter_.is_authenticated())) << usable;
  }

  struct Case {
    std::string accounts;
    std::string expected;
  };
  // Anything but a non-empty string under "active" gives the general text: a wrong type, a list at
  // the top, a missing closing brace, or a byte that is not valid UTF-8. None of these is an error
  // to the caller.
  const Case cases[] = {
      {R"({"active": "me@example.com", "old": []})", "me@example.com"},
      {R"({"active": ""})", "Authenticated"},
      {R"({"active": 5})", "Authenticated"},
      {R"({"active": null})", "Authenticated"},
      {R"(["me@example.com"])", "Authenticated"},
      {R"({"active": "me@example.com")", "Authenticated"},
      {"{\"active\": \"m\xFF\"}", "Authenticated"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "google_accounts.json", std::ios::trunc) << c.accounts;
    EXPECT_EQ(run(adapter_.account_info()), c.expected) << c.accounts;
  }
  fs::remove(dir / "google_accounts.json");
  // A folder in the file's place exists but cannot be read as a file, which does not depend on
  // permissions that a privileged user would bypass.
  fs::create_directory(dir / "google_accounts.json");
  EXPECT_EQ(run(adapter_.account_info()), "Authenticated") << "an unreadable file";
}

// Signed in the tool's headless way: the settings select the API key, or no method at all,
// and a key is there, in the agent's environment or the tool's own .env file. Nothing is
// started to find out.
TEST_F(GeminiAdapterTest, SignedInByApiKey) {
  const fs::path dir = home_.path() / ".gemini";
  fs::create_directories(dir);
  const std::string api_key = R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})";
  const std::string oauth = R"({"security": {"auth": {"selectedType": "oauth-personal"}}})";
  struct Case {
    const char* name;
    std::optional<std::string> settings, gemini_env, home_env, variable;
    bool expected;
  };
  // The first .env file that exists is used alone: with OTHER=1 in ~/.gemini/.env, the key in
  // ~/.env is not seen. Settings that are missing, empty or broken select no method, and then a
  // key suffices; with another method selected, no key helps. An empty key counts as none, whether
  // in the file or in the environment.
  const Case cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"key in the environment", api_key, std::nullopt, std::nullopt, "AIza-test", true},
      {"key in ~/.gemini/.env", api_key, "# mine\nexport GEMINI_API_KEY = \"AIza-test\" # quoted\n", std::nullopt,
       std::nullopt, true},
      {"key in ~/.env", api_key, std::nullopt, "GEMINI_API_KEY=AIza-test\r\n", std::nullopt, true},
      {"~/.gemini/.env wins over ~/.env", api_key, "OTHER=1\n", "GEMINI_API_KEY=AIza-test\n", std::nullopt, false},
      {"an empty key", api_key, "GEMINI_API_KEY=\n", std::nullopt, "", false},
      {"a key without the method selected", oauth, "GEMINI_API_KEY=AIza-test\n", std::nullopt, "AIza-test", false},
      {"no settings file: the key is the method", std::nullopt, std::nullopt, std::nullopt, "AIza-test", true},
      {"no method selected, key in ~/.gemini/.env", "{}", "GEMINI_API_KEY=AIza-test\n", std::nullopt, std::nullopt,
       true},
      {"no method selected and no key", R"({"security": {"auth": {}}})", std::nullopt, std::nullopt, std::nullopt,
       false},
      {"settings that are not JSON select nothing", "{\"security\":", std::nullopt, std::nullopt, "AIza-test", true},
      {"another method selected", R"({"security": {"auth": {"selectedType": "vertex-ai"}}})", std::nullopt,
       std::nullopt, "AIza-test", false},
      {"an older release's settings", R"({"selectedAuthType": "gemini-api-key"})", std::nullopt, std::nullopt,
       "AIza-test", true},
  };
  // Removes the old file first, even when there is nothing to write, so that a file from the case
  // before cannot supply the key.
  const auto put = [](const fs::path& path, const std::optional<std::string>& text) {
    fs::remove(path);
    if (text) std::ofstream(path) << *text;
  };
  for (const auto& c : cases) {
    put(dir / "settings.json", c.settings);
    put(dir / ".env", c.gemini_env);
    put(home_.path() / ".env", c.home_env);
    // No value unsets the variable, while "" sets it to an empty one; both occur in the cases, and
    // the user's own key is hidden either way.
    testing::ScopedEnv variable("GEMINI_API_KEY", c.variable);
    EXPECT_EQ(run(adapter_.is_authenticated()), c.expected) << c.name;
  }
  EXPECT_TRUE(tools_.calls().empty());
}

TEST(GeminiDotenv, ValuesAsTheToolReadsThem) {
  // The last assignment wins. A # inside quotes belongs to the value, and so does one with no
  // space before it, as in x#y. The name has to match whole: neither "AB" nor "A B" gives a value
  // for "A".
  EXPECT_EQ(dotenv_value("A=1\nA=2\n", "A"), "2");
  EXPECT_EQ(dotenv_value("A='x # y'", "A"), "x # y");
  EXPECT_EQ(dotenv_value("A=x#y", "A"), "x#y");
  EXPECT_EQ(dotenv_value("  AB=1\nA B=2", "A"), std::nullopt);
  EXPECT_EQ(dotenv_value("", "A"), std::nullopt);
}

TEST_F(GeminiAdapterTest, ImageChatSkipsImagesThatFailToSave) {
  // No release is laid out for the tool here, so the images go by reference and have to exist as
  // files while it runs.
  rules({answer_rule("seen", "s")});
  const std::string png = "data:image/png;base64," + core::base64_encode("png bytes");
  const std::string jpeg = "data:image/jpeg;base64," + core::base64_encode("jpeg!");
  std::vector<std::string> images = {png, "data:image/png;base64,not base64", jpeg};
  auto [tx, rx] = core::make_channel<std::string>(4);
  auto outcome = run(adapter_.chat_with_images_streaming(std::nullopt, "ctx", "q", images, 1000ms, std::move(tx)));
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(run(testing::receive_all(std::move(rx))), std::vector<std::string>{"seen"});

  const auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const json args = calls[0]["args"];
  ASSERT_EQ(args.size(), 6u);
  const std::string prompt = args[1];
  const fs::path tmp = home_.path() / ".ondrel" / "tmp";
  const std::string folder = args[5];
  EXPECT_EQ(fs::path(folder).parent_path(), tmp);
  // The index is the image's place in the request, not among those saved: the second one fails, so
  // the third is still frame_2 and there is no frame_1.
  const std::string first = folder + "/frame_0.png", third = folder + "/frame_2.jpg";
  EXPECT_EQ(prompt, "ctx\n\n@" + first + " @" + third + "\n\nUser question:\nq");
  EXPECT_EQ(args, json::array({"-p", prompt, "-o", "json", "--include-directories", folder}));
  // The sizes were taken by the fake during its run: "png bytes" has 9 bytes and "jpeg!" has 5.
  // This is the only point at which the files can be seen, as they are gone when the call returns.
  EXPECT_EQ(calls[0]["arg_files"], (json{{first, 9}, {third, 5}})) << "the images exist while the tool runs";
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary folder is removed afterwards";
}

TEST_F(GeminiAdapterTest, ImageChatWithNoSavedImageStillAsks) {
  rules({answer_rule("fine", "s")});
  auto [tx, rx] = core::make_channel<std::string>(4);
  // Three characters without padding are not valid base64, so the one image cannot be saved.
  std::vector<std::string> images = {"abc"};
  auto outcome = run(adapter_.chat_with_images_streaming(std::nullopt, "ctx", "q", images, 1000ms, std::move(tx)));
  ASSERT_TRUE(outcome);
  // The place of the references stays empty between its two blank lines, which gives four newlines
  // in a row, and with no image there is no folder to include.
  EXPECT_EQ(recorded_args(), std::vector<json>{json::array({"-p", "ctx\n\n\n\nUser question:\nq", "-o", "json"})});
  EXPECT_TRUE(fs::is_empty(home_.path() / ".ondrel" / "tmp"));
}

TEST_F(GeminiAdapterTest, ImageChatResumeFailureIsLogged) {
  const fs::path log = home_.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log));
  // The text and exit status 42 say that the session is the problem, which is what permits a
  // fallback; an ordinary failure would end the turn.
  rules({with(json{{"stdin", "ignore"},
                   {"steps", json::array({json{{"stderr", "Invalid session identifier"}}, json{{"exit", 42}}})}},
              "args_contain", {"--resume"}),
         answer_rule("fallback", "s")});
  auto [tx, rx] = core::make_channel<std::string>(4);
  std::vector<std::string> images = {"data:image/png;base64," + core::base64_encode("img")};
  ::testing::internal::CaptureStderr();
  auto outcome =
      run(adapter_.chat_with_images_streaming(std::string("s"), "ctx", "q", images, 1000ms, std::move(tx)));
  const std::string notices = ::testing::internal::GetCapturedStderr();
  core::close_log_file();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(run(testing::receive_all(std::move(rx))), std::vector<std::string>{"fallback"});
  // Unlike the plain chat, which prints its notice to standard error, the image chat reports the
  // failed resume in the log alone.
  EXPECT_EQ(notices, "");
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(logged,
              HasSubstr("[INFO] [chat] Gemini session resume with images failed (CLI execution failed: Invalid "
                        "session identifier), falling back\n"));

  const auto args = recorded_args();
  ASSERT_EQ(args.size(), 3u) << "the session, the latest one, then a fresh run";
  EXPECT_EQ(args[0][2], "--resume");
  // The six are "-p", the prompt, "--resume", the id, "-o" and "json". The folder of images
  // appears first in the fresh run, checked two lines down.
  EXPECT_EQ(args[0].size(), 6u) << "the resume run gets no folder";
  EXPECT_EQ(args[1][3], "latest");
  EXPECT_EQ(args[2][4], "--include-directories");
}

TEST_F(GeminiAdapterTest, ImageChatWithoutImagesIsThePlainChat) {
  rules({with(json{{"stdin", "ignore"},
                   {"steps", json::array({json{{"stderr", "No previous sessions found"}}, json{{"exit", 42}}})}},
              "args_contain", {"--resume"}),
         answer_rule("plain", "s")});
  auto [tx, rx] = core::make_channel<std::string>(4);
  ::testing::internal::CaptureStderr();
  // An empty list of images takes the plain chat's road, yet the answer still has to arrive
  // through the channel, since the caller listens there.
  auto outcome = run(adapter_.chat_with_images_streaming(std::string("s"), "ctx", "q", {}, 1000ms, std::move(tx)));
  const std::string notices = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(run(testing::receive_all(std::move(rx))), std::vector<std::string>{"plain"});
  EXPECT_THAT(notices, StartsWith("[Ondrel] Gemini session resume failed ("));
  EXPECT_EQ(recorded_args().back(), json::array({"-p", "ctx\n\nUser question:\nq", "-o", "json"}));
  // The temporary folder is not even created, in contrast to a chat whose images all fail, where
  // it is left empty.
  EXPECT_FALSE(fs::exists(home_.path() / ".ondrel" / "tmp"));
}

TEST_F(GeminiAdapterTest, AbandonedImageChatKillsTheToolAndRemovesTheImages) {
  rules({json{{"stdin", "ignore"}, {"steps", json::array({json{{"sleep_ms", 10000}}})}}});
  auto [tx, rx] = core::make_channel<std::string>(4);
  std::vector<std::string> images = {"data:image/png;base64," + core::base64_encode("img")};
  // The outer deadline of 500 ms drops the chat long before its own limit of 60000 ms. Killing the
  // tool and removing the images must therefore come from releasing what the chat holds, not from
  // its timeout handling.
  auto abandoned = run(core::with_deadline(
      adapter_.chat_with_images_streaming(std::nullopt, "c", "m", images, 60000ms, std::move(tx)),
      core::deadline_after(std::chrono::milliseconds(500))));
  EXPECT_FALSE(abandoned);
  // Shows that the tool had really started when the chat was dropped; otherwise the checks on the
  // process and the folder would hold for nothing.
  ASSERT_EQ(tools_.calls().size(), 1u);
  EXPECT_TRUE(gone_within(tools_.calls()[0]["pid"].get<int>()));
  EXPECT_TRUE(fs::is_empty(home_.path() / ".ondrel" / "tmp"));
  EXPECT_TRUE(run(testing::receive_all(std::move(rx))).empty()) << "the sender is released";
}

TEST(GeminiAdapterNoHome, FactsUseTmp) {
  const char* saved = std::getenv("HOME");
  // The value is copied because the pointer from getenv need not stay valid once the variable is
  // removed.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("HOME");
  // This test does without the fixture, which would set a HOME of its own, and so it needs its own
  // runtime to await the call.
  core::Runtime runtime(1);
  GeminiAdapter adapter;
  std::error_code ec;
  EXPECT_EQ(runtime.block_on(adapter.is_authenticated()), fs::exists("/tmp/.gemini/oauth_creds.json", ec));
  // Put back for the tests that run later in the same process; a HOME that was not set before
  // stays unset.
  if (home) ::setenv("HOME", home->c_str(), 1);
}

}  // namespace
}  // namespace ondrel::cli::gemini
