// The agent program under a temporary HOME, in this test program's own network (its port
// 21212 is free whatever runs on the machine), finding only the fakes the test puts on PATH.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "agent_process.h"
#include "core/files.h"
#include "support/blocked_in.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/private_network.h"
#include "support/temp_home.h"

namespace ondrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStartLine = "Ondrel HTTP server starting on port 21212\n";

std::string log_of(const TempHome& home) {
  return core::read_file(home.path() / ".ondrel" / "logs" / "ondrel.log").value_or("");
}

// A Node.js that meets the minimum first on PATH, so the start-up task never downloads one.
class FakeNode {
 public:
  FakeNode() {
    tools_.set_rule({{"tool", "node"}, {"stdin", "ignore"}, {"steps", json::array({{{"stdout", "v22.14.0\n"}}})}});
  }
  std::vector<json> calls() const { return tools_.calls(); }

 private:
  FakeTools tools_{"node"};
};

class Agent : public ::testing::Test {
 protected:
  void SetUp() override { ONDREL_REQUIRE_PRIVATE_NETWORK(); }
};

// Whether the agent has printed its start line and its port takes connections.
bool serving(const AgentProcess& agent) { return agent.wait_for_out(kStartLine) && port_answers(21212); }

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(Agent, StartsServesAndLogsInItsLineFormat) {
  TempHome home;
  FakeNode node;
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(serving(agent)) << agent.err();
  auto reply = http_get("/health");
  ASSERT_TRUE(reply) << "no HTTP answer on 127.0.0.1:21212";
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_NE(reply->body.find(R"("status":"ok")"), std::string::npos) << reply->body;

  std::string log = log_of(home);
  EXPECT_NE(log.find(" [INFO] [server] Ondrel HTTP server starting on port 21212\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [INFO] listening on http://127.0.0.1:21212\n"), std::string::npos) << log;
  std::istringstream lines(log);
  const std::regex form(R"(\d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] .*)");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(agent.out(), kStartLine);
  // The start-up task ran: it asked the Node.js on PATH for its version.
  for (int i = 0; i < 250 && node.calls().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto calls = node.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["args"], json::array({"--version"}));
  EXPECT_EQ(agent.err(), "");
}

// /proc/PID/smaps_rollup: what the process's mappings hold, summed.
std::string smaps_rollup(pid_t pid) {
  std::string path = "/proc/";  // appended, not added: GCC 12 misreads "literal" + string as overlapping
  path += std::to_string(pid);
  path += "/smaps_rollup";
  return core::read_file(path).value_or("");
}

// The kibibytes a smaps_rollup line names, e.g. "Private_Dirty:", or -1.
long rollup_kib(const std::string& rollup, std::string_view name) {
  std::size_t at = rollup.find(name);
  while (at != std::string::npos && at != 0 && rollup[at - 1] != '\n') at = rollup.find(name, at + 1);
  if (at == std::string::npos) return -1;
  return std::strtol(rollup.c_str() + at + name.size(), nullptr, 10);
}

// What an idle agent costs a user is the memory it alone has written: linked libraries' text
// (ICU, the C++ library) is shared and read from their files again when dropped. Counted as its
// anonymous pages (its heaps, stacks and the copied pages of its files), not as its dirty
// pages: a program linked a moment ago is dirty in the page cache until it is written back.
TEST_F(Agent, AnIdleAgentHasWrittenLittleMemoryOfItsOwn) {
  TempHome home;
  FakeNode node;
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(agent.wait_for_out(kStartLine)) << agent.err();
  ASSERT_TRUE(http_get("/health"));
  ASSERT_TRUE(eventually([&] { return !node.calls().empty(); }));  // the start-up task has run
  const std::string rollup = smaps_rollup(agent.pid());
  const long written = rollup_kib(rollup, "Anonymous:");
  ASSERT_GE(written, 0) << rollup;
  EXPECT_LE(written, 1536) << rollup;
  // libcrypto, whose relocation alone writes about 400 KiB, is loaded for the first digest (an
  // install of Node.js), not with the agent.
  std::ifstream maps("/proc/" + std::to_string(agent.pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_NE(mapped.find("/libc.so"), std::string::npos) << mapped;
  EXPECT_EQ(mapped.find("/libcrypto.so"), std::string::npos) << mapped;
}

TEST_F(Agent, WarmsUpTheToolsOnItsPathAndInTheSystemFoldersInsideItsHome) {
  TempHome home;
  FakeTools tools{"node", "claude"};
  tools.set_rule({{"stdin", "ignore"}, {"steps", json::array({{{"stdout", "v22.14.0\n"}}})}});
  // Where a global npm install puts a tool: the system's folder, read inside HOME here.
  fs::create_directories(home.path() / "usr/local/bin");
  fs::create_symlink(ONDREL_FAKE_TOOL, home.path() / "usr/local/bin/gemini");
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(agent.wait_for_out(kStartLine)) << agent.err();
  std::set<std::string> asked;
  EXPECT_TRUE(eventually([&] {
    for (const auto& call : tools.calls()) {
      if (call["args"] == json::array({"--version"})) asked.insert(call["tool"].get<std::string>());
    }
    return asked.size() >= 3;
  }));
  EXPECT_EQ(asked, (std::set<std::string>{"claude", "gemini", "node"}));
}

TEST_F(Agent, SecondLaunchHandsOverAndExitsZeroWhileTheFirstKeepsServing) {
  TempHome home;
  FakeNode node;
  AgentProcess first(home.path(), "first");
  ASSERT_TRUE(serving(first)) << first.err();

  AgentProcess second(home.path(), "second", {"--anything", "ondrel-not-a-link"});
  EXPECT_EQ(second.wait_exit(10s), 0) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(second.err(), "");

  EXPECT_TRUE(first.running());
  EXPECT_TRUE(http_get("/health"));
  EXPECT_EQ(count_of(log_of(home), "starting on port"), 1);
}

TEST_F(Agent, LaunchWhileTheFirstIsStillStartingStartsNoSecondServer) {
  TempHome home;
  FakeNode node;
  AgentProcess first(home.path(), "first");
  AgentProcess second(home.path(), "second");
  AgentProcess third(home.path(), "third", {"ondrel://launch"});
  // Which of the three won the race does not matter; exactly one serves. The two others hand
  // over and end (one that started a server of its own would keep running).
  std::vector<AgentProcess*> all{&first, &second, &third};
  ASSERT_TRUE(port_answers(21212));
  const auto ended = [&] {
    int n = 0;
    for (auto* a : all) n += a->running() ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return ended() == 2; }, 20s)) << ended() << " of the three launches ended";
  int serving = 0;
  for (auto* a : all) {
    if (a->running()) {
      ++serving;
      EXPECT_TRUE(a->wait_for_out(kStartLine)) << a->err();
      EXPECT_EQ(a->out(), kStartLine);
    } else {
      EXPECT_EQ(a->wait_exit(0ms), 0) << a->err();
      EXPECT_EQ(a->out(), "");
    }
  }
  EXPECT_EQ(serving, 1);
  EXPECT_EQ(count_of(log_of(home), "starting on port"), 1);
}

TEST_F(Agent, UnusableLogFolderLeavesLoggingOffAndTheAgentRunning) {
  TempHome home;
  FakeNode node;
  fs::create_directories(home.path() / ".ondrel");
  ASSERT_TRUE(core::write_file_atomic(home.path() / ".ondrel" / "logs", "in the way", 0600));
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(serving(agent)) << agent.err();
  EXPECT_TRUE(http_get("/health"));
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(core::read_file(home.path() / ".ondrel" / "logs").value_or(""), "in the way");
  EXPECT_EQ(agent.err(), "");
}

// FIFOs where the agent keeps its own files hold nothing up: each is never waited on and counts
// as a file that cannot be used.
TEST_F(Agent, FifosInPlaceOfItsFilesNeverHoldTheStart) {
  TempHome home;
  FakeNode node;
  const fs::path data = home.path() / ".ondrel";
  fs::create_directories(data / "logs");
  ASSERT_EQ(::mkfifo((data / "settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data / "logs" / "ondrel.log").c_str(), 0600), 0);
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(serving(agent)) << agent.err();
  auto settings = http_get("/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->body, R"({"activeCli":null,"onboarded":false})");
  EXPECT_TRUE(agent.running());
}

// The first agent dies while a launch waits for it to take its arguments (kill -9 during an
// immediate restart): the launch takes its place instead of giving up.
TEST_F(Agent, LaunchHandedToAnAgentThatDiesTakesItsPlace) {
  TempHome home;
  FakeNode node;
  AgentProcess first(home.path(), "first");
  ASSERT_TRUE(serving(first)) << first.err();
  // Stopped, it still holds its lock and listens, but takes no launch.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  AgentProcess second(home.path(), "second");
  // Connected, its launch sent, and waiting for the receipt.
  EXPECT_TRUE(eventually([&] { return sleeps_in_poll(second.pid(), second.pid()); })) << second.err();
  EXPECT_TRUE(second.running()) << second.err();
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.wait_exit(5s), 128 + SIGKILL);

  ASSERT_TRUE(second.wait_for_out(kStartLine)) << second.err();
  // The start line comes just before the bind.
  ASSERT_TRUE(port_answers(21212));
  EXPECT_TRUE(second.running()) << second.err();
  EXPECT_EQ(second.err(), "");
  auto reply = http_get("/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // It is the agent now: a later launch is handed to it.
  AgentProcess third(home.path(), "third");
  EXPECT_EQ(third.wait_exit(10s), 0) << third.err();
  EXPECT_TRUE(second.running());
}

TEST_F(Agent, StartRemovesTheTemporariesOfAnEndedAgentAndASecondLaunchTouchesNothing) {
  TempHome home;
  FakeNode node;
  const fs::path data = home.path() / ".ondrel";
  const fs::path images = data / "tmp" / "ondrel_analysis_0f8e8c2a-3b9d-4c1e-9a7f-1234567890ab";
  fs::create_directories(data / "jobs");
  fs::create_directories(images);
  const std::vector<fs::path> leftovers = {data / "jobs" / "j1.json.tmp.4242.0", data / "jobs" / "j2.json.tmp.4243.7",
                                           data / "settings.json.tmp.4242.1", images / "frame_0.png"};
  const std::vector<fs::path> kept = {data / "jobs" / "notes.txt", data / "jobs" / "j3.json.tmp",
                                      data / "other.json.tmp.1.1", data / "tmp" / "mine" / "file"};
  for (const auto& file : leftovers) ASSERT_TRUE(core::write_file_atomic(file, "half a write", 0600));
  for (const auto& file : kept) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(core::write_file_atomic(file, "keep", 0600));
  }

  AgentProcess first(home.path(), "first");
  ASSERT_TRUE(first.wait_for_out(kStartLine)) << first.err();
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(images));
  for (const auto& file : kept) EXPECT_EQ(core::read_file(file).value_or(""), "keep") << file;
  EXPECT_NE(log_of(home).find("[INFO] [startup] removed 3 temporary files and 1 temporary image folders"),
            std::string::npos)
      << log_of(home);

  // While the first runs, its writes in progress are its own: a later launch leaves them.
  const fs::path in_progress = data / "jobs" / "j4.json.tmp.99.0";
  ASSERT_TRUE(core::write_file_atomic(in_progress, "being written", 0600));
  AgentProcess second(home.path(), "second");
  EXPECT_EQ(second.wait_exit(10s), 0) << second.err();
  EXPECT_TRUE(fs::exists(in_progress));
  EXPECT_TRUE(first.running());
}

// 1e999 does not fit a double: every file and answer holding it is one that is not JSON.
TEST_F(Agent, NumbersTooLargeForADoubleInItsFilesAndTheToolsAnswersLeaveItServing) {
  TempHome home;
  const fs::path data = home.path() / ".ondrel";
  fs::create_directories(data / "jobs");
  const std::string huge = R"({"active_cli":"claude","x":1e999})";
  ASSERT_TRUE(core::write_file_atomic(data / "settings.json", huge, 0600));
  const std::string job = R"({"job_id": "j1", "project_id": "p", "cli": "claude", "status": "complete",
      "created_at": "2999-01-01T00:00:00Z", "result": {"overallScore": 1e999}})";
  ASSERT_TRUE(core::write_file_atomic(data / "jobs" / "j1.json", job, 0600));
  ASSERT_TRUE(core::write_file_atomic(home.path() / ".claude.json", R"({"oauthAccount": {"n": 1e999}})", 0600));
  fs::create_directories(home.path() / ".codex");
  ASSERT_TRUE(core::write_file_atomic(home.path() / ".codex" / "auth.json",
                                      R"({"tokens": {"access_token": "t"}, "n": 1e999})", 0600));

  FakeTools tools{"node", "claude", "gemini", "codex"};
  auto scenario = [&](const std::string& auth_status) {
    json rules = json::array();
    rules.push_back({{"tool", "node"}, {"stdin", "ignore"}, {"steps", json::array({{{"stdout", "v22.14.0\n"}}})}});
    rules.push_back({{"tool", "claude"}, {"args_prefix", {"auth", "status"}}, {"stdin", "ignore"},
                     {"steps", json::array({{{"stdout", auth_status}}})}});
    tools.set_scenario({{"rules", rules}});
  };
  auto claude_entry = [](const HttpReply& reply) {
    const json body = json::parse(reply.body);
    for (const json& tool : body["availableCLIs"]) {
      if (tool["id"] == "claude") return tool;
    }
    return json();
  };

  scenario(R"({"loggedIn": true, "email": "a@b.c", "n": 1e999})");
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(serving(agent)) << agent.err();
  auto health = http_get("/health");
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200) << health->body;
  // The settings file was unusable: no tool chosen. The sign-in answer was unparsable: not
  // signed in.
  EXPECT_TRUE(json::parse(health->body)["activeCli"].is_null()) << health->body;
  EXPECT_EQ(claude_entry(*health)["authenticated"], false) << health->body;
  auto jobs = http_get("/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200);
  EXPECT_EQ(jobs->body.find("j1"), std::string::npos) << jobs->body;  // skipped as unparsable

  // Signed in, with the account file unparsable: no usage facts.
  scenario(R"({"loggedIn": true, "email": "a@b.c"})");
  health = http_get("/health");
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200) << health->body;
  EXPECT_EQ(claude_entry(*health)["authenticated"], true) << health->body;
  EXPECT_TRUE(claude_entry(*health)["usageInfo"].is_null()) << health->body;
  EXPECT_TRUE(agent.running());
  // Nothing rewrote the files it could not read.
  EXPECT_EQ(core::read_file(data / "settings.json").value_or(""), huge);
  EXPECT_EQ(core::read_file(data / "jobs" / "j1.json").value_or(""), job);
}

// The processes of group `pgid` that are running (not zombies).
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = core::read_file(it->path() / "stat").value_or("");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 2));
    char state = 0;
    pid_t ppid = 0, group = 0;
    if (fields >> state >> ppid >> group && group == pgid && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

std::vector<fs::path> image_folders(const TempHome& home) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(home.path() / ".ondrel" / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("ondrel_analysis_")) found.push_back(it->path());
  }
  return found;
}

// Once the agent serves, two analyses whose tool runs hang, each run with a child of its own:
// Claude's two passes and Codex's one (which has its screenshots in a temporary folder).
// Returns the runs' process groups once both members of each run; none when the agent did not
// start.
std::vector<pid_t> start_hanging_analyses(const AgentProcess& agent, FakeTools& tools) {
  if (!serving(agent)) return {};
  const json hang = json::array({{{"spawn_sleeper_ms", 120000}}, {{"sleep_ms", 120000}}});
  json rules = json::array();
  rules.push_back({{"tool", "node"}, {"stdin", "ignore"}, {"steps", json::array({{{"stdout", "v22.14.0\n"}}})}});
  rules.push_back({{"tool", "claude"}, {"args_contain", {"-p"}}, {"steps", hang}});
  rules.push_back({{"tool", "codex"}, {"args_prefix", {"exec"}}, {"steps", hang}});
  rules.push_back({{"stdin", "ignore"}, {"steps", json::array({{{"stdout", "1.0.0\n"}}})}});
  tools.set_scenario({{"rules", rules}});
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  auto imported = http_send("POST", "/import",
                            R"({"frames":[{"id":"1:1","name":"S","imageData":"data:image/png;base64,)" + png + R"("}]})");
  if (!imported || imported->status != 200) return {};
  const std::string project = json::parse(imported->body).value("projectId", "");
  for (const char* cli : {"claude", "codex"}) {
    auto analysis = http_send("POST", "/analyze", json{{"projectId", project}, {"cli", cli}}.dump());
    if (!analysis || analysis->status != 200) return {};
  }

  std::vector<pid_t> groups;
  eventually([&] {
    groups.clear();
    for (const auto& call : tools.calls()) {
      const json& args = call["args"];
      if ((call["tool"] == "claude" && std::ranges::count(args, json("-p")) > 0) ||
          (call["tool"] == "codex" && !args.empty() && args[0] == "exec")) {
        groups.push_back(call["pgid"]);
      }
    }
    return groups.size() == 3 && std::ranges::all_of(groups, [](pid_t g) { return group_members(g).size() == 2; });
  }, 20s);
  return groups;
}

// A stop signal ends the agent cleanly and takes every tool it started with it: the passes of
// an analysis, the children they started, and the analysis's temporary images.
TEST_F(Agent, AStopSignalEndsTheAgentAndEveryToolItStarted) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal_number));
    TempHome home;
    FakeTools tools{"node", "claude", "codex"};
    AgentProcess agent(home.path(), "agent");
    const std::vector<pid_t> groups = start_hanging_analyses(agent, tools);
    ASSERT_EQ(groups.size(), 3u) << agent.err() << core::dump(json(tools.calls()));
    EXPECT_FALSE(image_folders(home).empty());

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(agent.pid(), signal_number), 0);
    EXPECT_EQ(agent.wait_exit(30s), 0) << agent.err();
    // Ten times the stop's own grace: the hanging tools do not hold it.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
    for (pid_t group : groups) EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }, 5s)) << group;
    EXPECT_TRUE(image_folders(home).empty());
    const std::string log = log_of(home);
    EXPECT_NE(log.find(std::string("[INFO] [shutdown] received SIG") + ::sigabbrev_np(signal_number)), std::string::npos)
        << log;
    std::smatch stopped;
    // An analysis failing as its tool is stopped may remove its own folder before the stop
    // does; that none is left is checked above.
    ASSERT_TRUE(std::regex_search(log, stopped, std::regex(R"(\[INFO\] \[shutdown\] stopped (\d+) child process groups, removed (\d+) temporary image folders\n)")))
        << log;
    EXPECT_GE(std::stoi(stopped[1]), 3) << log;  // the start-up task's may still run beside them
    for (pid_t group : groups) ::kill(-group, SIGKILL);
  }
}

// Nothing of the agent runs after SIGKILL: the tools it started get a signal of their own when
// it dies.
TEST_F(Agent, ToolsDieWithAnAgentKilledOutright) {
  TempHome home;
  FakeTools tools{"node", "claude", "codex"};
  AgentProcess agent(home.path(), "agent");
  const std::vector<pid_t> groups = start_hanging_analyses(agent, tools);
  ASSERT_EQ(groups.size(), 3u) << agent.err() << core::dump(json(tools.calls()));
  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  EXPECT_EQ(agent.wait_exit(10s), 128 + SIGKILL);
  // The passes themselves (their group's leaders); the children they started live on until
  // they write to the agent's pipes, which these never do.
  for (pid_t group : groups) {
    EXPECT_TRUE(eventually([&] { return std::ranges::count(group_members(group), group) == 0; }, 5s)) << group;
    ::kill(-group, SIGKILL);
  }
}

TEST_F(Agent, TakenPortIsReportedAndTheRestKeepsRunning) {
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(21212);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 21212 is in use already";
  ASSERT_EQ(::listen(blocker, 4), 0);

  TempHome home;
  FakeNode node;
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(agent.wait_for_err("error binding to 127.0.0.1:21212: ")) << agent.err();
  EXPECT_NE(agent.err().find("Address already in use"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.out(), kStartLine);
  EXPECT_NE(log_of(home).find("[INFO] [server] Ondrel HTTP server starting on port 21212"), std::string::npos);

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.running());
  // The shell still answers later launches.
  AgentProcess second(home.path(), "second");
  EXPECT_EQ(second.wait_exit(10s), 0) << second.err();
  EXPECT_TRUE(agent.running());
  ::close(blocker);
}

// A first start turns start at login on, and the program that registers is the one that
// runs, here straight from its build tree.
TEST_F(Agent, StartAtLoginRegistersTheProgramOfItsBuildTree) {
  TempHome home;
  FakeNode node;
  AgentProcess agent(home.path(), "agent");
  ASSERT_TRUE(agent.wait_for_out(kStartLine)) << agent.err();
  const fs::path entry = home.path() / ".config" / "autostart" / "Ondrel.desktop";
  const std::string expected = "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=\"" +
                               fs::canonical(ONDREL_AGENT_BINARY).string() + "\"\n";
  EXPECT_TRUE(eventually([&] { return core::read_file(entry).value_or("") == expected; }))
      << core::read_file(entry).value_or("<no entry>");
}

}  // namespace
}  // namespace ondrel::testing
