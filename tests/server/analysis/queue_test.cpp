// The analysis queue through the real route: the tool choice of POST /analyze, the FIFO
// wait on the three shared permits, every failure kind with its message and log line, and
// faults inside a task.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "analysis_fixture.h"
#include "cli/registry.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/analysis/usage_tracker.h"
#include "settings/settings_store.h"

namespace ondrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kAnswer = R"({"journey": {"flow": "f", "steps": []}, "overallScore": 90})";

json codex_answering(const std::string& text, int sleep_ms = 0) {
  return {{"tool", "codex"},
          {"steps", json::array({{{"sleep_ms", sleep_ms}}, {{"line", {{"thread_id", "th"}, {"content", text}}}}})}};
}

// One screen whose name also shows as its text, so the prompt tells the designs apart.
json one_screen(const std::string& name, std::string image = "") {
  json title = {{"name", "Title"}, {"type", "TEXT"}, {"textContent", name}};
  return {{"frames", json::array({{{"id", "9:1"}, {"name", name}, {"imageData", std::move(image)},
                                   {"layers", json::array({title})}}})}};
}

std::string with_job(std::string text, const std::string& job_id) {
  for (auto at = text.find("%j"); at != std::string::npos; at = text.find("%j")) text.replace(at, 2, job_id);
  return text;
}

class QueueTest : public AnalysisTest {};

TEST_F(QueueTest, AnalyzeRouteChoosesTheToolAndCopiesTheFigmaFields) {
  start_default();
  tools_.set_rule(codex_answering(kAnswer));
  const std::string project = import(two_screen_design());

  // Neither the request nor the settings name a tool.
  EXPECT_EQ(post("/analyze", R"({"projectId": ")" + project + R"("})"),
            json::parse(R"({"error":{"message":"No CLI selected. Set activeCli in settings.","type":"NO_CLI"}})"));
  EXPECT_EQ(post("/analyze", R"({"projectId": ")" + project + R"(", "cli": null})")["error"]["type"], "NO_CLI");
  EXPECT_TRUE(tools_.calls().empty());

  ASSERT_TRUE(services_.settings.set_active_cli("codex"));
  std::string job_id = analyze(project, std::nullopt);
  EXPECT_THAT(job_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  json view = wait_for_end(job_id);
  EXPECT_EQ(view["cli"], "codex");
  EXPECT_EQ(view["status"], "complete");

  // The request's tool wins over the settings, unchecked: an unknown one fails later.
  job_id = analyze(project, "no-such-tool");
  view = wait_for_end(job_id);
  EXPECT_EQ(view["cli"], "no-such-tool");
  EXPECT_EQ(view["error"], json({{"message", "CLI not installed: Unknown CLI: no-such-tool"}, {"type", "CLI_ERROR"}}));
  json file = job_file(job_id);
  EXPECT_EQ(file["figma_file_key"], "FILE1");
  EXPECT_EQ(file["figma_page_id"], "0:1");
  EXPECT_EQ(file["figma_page_name"], "Flows");

  // Figma fields are copied only when they are texts (an empty one too).
  json design = one_screen("A");
  design["figma"] = {{"fileKey", ""}, {"pageId", 12}};
  job_id = analyze(import(design), "no-such-tool");
  wait_for_end(job_id);
  file = job_file(job_id);
  EXPECT_EQ(file["figma_file_key"], "");
  EXPECT_FALSE(file.contains("figma_page_id"));
  EXPECT_FALSE(file.contains("figma_page_name"));
  ASSERT_TRUE(permits_settle());
  EXPECT_EQ(services_.usage.get_all_today().size(), 1u);  // only the codex analysis counted
}

TEST_F(QueueTest, EveryFailureKindEndsTheJobWithItsMessageAndLogLine) {
  struct Case {
    const char* name;
    std::function<std::string(QueueTest&)> project;  // sets the stage, returns the project id
    std::string cli;
    std::optional<std::string> lang;
    std::string type;
    std::string message;  // the start of the error message
    std::string log;      // an ERROR line of the log ("%j": the job id), or "" when none
  };
  const Case cases[] = {
      // The client's text cannot forge a log line.
      {"unknown project", [](QueueTest&) { return std::string("no-such-project\n12:00:00 [INFO] forged"); }, "codex",
       "ko", "NOT_FOUND", "Project data not found",
       "[ERROR] [analysis] NOT_FOUND job=%j project=no-such-project\\n12:00:00 [INFO] forged\n"},
      {"frames not a list",
       [](QueueTest& t) { return t.services_.jobs.projects().store_project(imported(json{{"frames", {{"a", 1}}}})); }, "codex",
       std::nullopt, "INVALID_DATA", "No frames in project data", "[ERROR] [analysis] INVALID_DATA job=%j no frames"},
      {"unknown tool", [](QueueTest& t) { return t.import(one_screen("A")); }, "cursor", std::nullopt, "CLI_ERROR",
       "CLI not installed: Unknown CLI: cursor",
       "[ERROR] [analysis] CLI_ERROR job=%j adapter err=CLI not installed: Unknown CLI: cursor"},
      {"screenshot not base64", [](QueueTest& t) { return t.import(one_screen("A", "data:image/png;base64,@@@@")); },
       "codex", std::nullopt, "ANNOTATE_ERROR", "Frame 0 base64 decode failed: ", ""},
      {"tool fails",
       [](QueueTest& t) {
         t.tools_.set_rule({{"tool", "codex"}, {"steps", json::array({{{"stderr", "bad"}}, {{"exit", 2}}})}});
         return t.import(one_screen("A"));
       },
       "codex", std::nullopt, "CLI_ERROR", "CLI execution failed: ", "[ERROR] [analysis] CLI_ERROR job=%j err=CLI execution failed: "},
      {"answer without JSON",
       [](QueueTest& t) {
         t.tools_.set_rule(codex_answering("I found nothing to say."));
         return t.import(one_screen("A"));
       },
       "codex", std::nullopt, "PARSE_ERROR", "No JSON found in output",
       "[ERROR] [analysis] PARSE_ERROR job=%j err=No JSON found in output"},
      {"answer with a number too large for a double",
       [](QueueTest& t) {
         t.tools_.set_rule(codex_answering(R"({"overallScore": 1e999, "insights": []})"));
         return t.import(one_screen("A"));
       },
       "codex", std::nullopt, "PARSE_ERROR", "JSON parse error: number out of range at line 1 column 22",
       "[ERROR] [analysis] PARSE_ERROR job=%j err=JSON parse error: number out of range"},
      {"tool hangs",
       [](QueueTest& t) {
         t.tools_.set_rule({{"tool", "gemini"}, {"steps", json::array({{{"sleep_ms", 30000}}})}});
         return t.import(one_screen("A"));
       },
       "gemini", std::nullopt, "CLI_ERROR", "Timeout after 1000ms", "[ERROR] [analysis] CLI_ERROR job=%j err=Timeout after 1000ms"},
      // Last: it leaves no room for the temporary folders of the cases above.
      {"no temporary folder",
       [](QueueTest& t) {
         const auto tmp = t.home_.path() / ".ondrel" / "tmp";
         std::filesystem::remove_all(tmp);
         std::ofstream(tmp) << "a file where the folder goes";
         return t.import(two_screen_design());
       },
       "gemini", std::nullopt, "IO_ERROR", "Failed to create temp dir: ", ""},
  };
  server::PipelineConfig config;
  config.tool_timeout = std::chrono::milliseconds(1000);
  start(std::move(config));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = c.project(*this);
    const std::string job_id = analyze(project, c.cli, c.lang);
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "failed") << view;
    EXPECT_EQ(view["error"]["type"], c.type);
    EXPECT_THAT(view["error"]["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_EQ(job_file(job_id)["status"], "failed");

    const std::string log = log_text();
    const std::string lang = c.lang ? "Some(\"" + *c.lang + "\")" : "None";
    EXPECT_THAT(log, HasSubstr("[INFO] [analysis] start job=" + job_id + " cli=" + c.cli + " lang=" + lang + "\n"));
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(with_job(c.log, job_id)));
    }
    EXPECT_THAT(log, Not(HasSubstr("[analysis] complete job=" + job_id)));
    EXPECT_TRUE(permits_settle());
  }
  ASSERT_TRUE(permits_settle());
  EXPECT_TRUE(services_.usage.get_all_today().empty());
}

// What the agent accepts from a tool it can read back: an answer as deep as a tool's may be
// completes and is loaded again at the next start; one level deeper is refused as unparsable.
TEST_F(QueueTest, AnAnswerAsDeepAsAcceptedLoadsAgainAfterARestartAndADeeperOneIsRefused) {
  start_default();
  const std::string project = import(two_screen_design());
  auto answer_of_depth = [](int depth) {
    const int lists = depth - 1;  // inside the answer's own object
    return R"({"overallScore": 1, "deep": )" + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  tools_.set_rule(codex_answering(answer_of_depth(core::kToolAnswerDepthLimit)));
  const std::string at_limit = analyze(project, "codex");
  const json completed = wait_for_end(at_limit);
  ASSERT_EQ(completed["status"], "complete") << completed["error"];

  tools_.set_rule(codex_answering(answer_of_depth(core::kToolAnswerDepthLimit + 1)));
  const std::string deeper = analyze(project, "codex");
  const json failed = wait_for_end(deeper);
  ASSERT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"]["type"], "PARSE_ERROR");
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), StartsWith("JSON parse error: recursion limit exceeded"));

  // The next start reads the files both wrote.
  jobs::JobStore restarted;
  auto loaded = restarted.get_job(at_limit);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->status, "complete");
  EXPECT_EQ(loaded->result, completed["result"]);
  EXPECT_TRUE(restarted.get_job(deeper).has_value());
}

// An adapter with a fault: every analysis call throws.
class ExplodingAdapter final : public cli::CLIAdapter {
 public:
  explicit ExplodingAdapter(bool two_pass) : two_pass_(two_pass) {}
  std::string name() const override { return "Claude Code"; }
  bool offers_two_pass_analysis() const override { return two_pass_; }
  std::string display_name() const override { return "Claude"; }
  bool is_installed() const override { return true; }
  boost::asio::awaitable<bool> is_authenticated() const override { co_return true; }
  boost::asio::awaitable<std::optional<std::string>> account_info() const override { co_return std::nullopt; }
  boost::asio::awaitable<cli::Outcome> analyze(std::vector<std::filesystem::path>, std::string,
                                               std::chrono::milliseconds) const override {
    throw std::runtime_error("adapter exploded");
    co_return cli::Outcome{};
  }
  boost::asio::awaitable<cli::Outcome> analyze_with_base64_streaming(std::vector<std::string>, std::string,
                                                                     std::chrono::milliseconds, cli::GrowthSender sender) const override {
    (void)sender.try_send(cli::TextGrowth{0, R"({"journey": {"flow": "half", "steps": []}, )"});
    throw std::runtime_error("adapter exploded");
    co_return cli::Outcome{};
  }
  boost::asio::awaitable<cli::Outcome> chat(std::optional<std::string>, std::string, std::string,
                                            std::chrono::milliseconds) const override {
    co_return std::unexpected(cli::CLIError::execution_failed("no chat"));
  }

 private:
  bool two_pass_;
};

TEST_F(QueueTest, AFaultInsideTheTaskFailsTheJobAndFreesThePermit) {
  server::PipelineConfig config;
  config.tool_timeout = std::chrono::milliseconds(20'000);
  config.adapter_source = [](std::string_view cli) -> cli::AdapterResult {
    if (cli == "codex") return cli::get_adapter(cli);
    return std::make_unique<ExplodingAdapter>(/*two_pass=*/cli == "claude");
  };
  start(std::move(config));
  const std::string project = import(two_screen_design());
  for (std::string cli : {"claude", "gemini"}) {
    SCOPED_TRACE(cli);
    const std::string job_id = analyze(project, cli);
    json view = wait_for_end(job_id);
    ASSERT_EQ(view["status"], "failed") << view;
    EXPECT_EQ(view["error"], json({{"message", "internal error: adapter exploded"}, {"type", "CLI_ERROR"}}));
    EXPECT_EQ(job_file(job_id)["error"]["message"], "internal error: adapter exploded");
    EXPECT_THAT(log_text(), HasSubstr("[ERROR] [analysis] internal error job=" + job_id + " err=adapter exploded"));
    EXPECT_TRUE(permits_settle());
    EXPECT_TRUE(temp_entries().empty());
  }
  // The queue goes on: a sound analysis after the faults completes.
  tools_.set_rule(codex_answering(kAnswer));
  EXPECT_EQ(wait_for_end(analyze(project, "codex"))["status"], "complete");
  ASSERT_TRUE(permits_settle());
  EXPECT_EQ(services_.usage.get_all_today(), (std::unordered_map<std::string, std::uint32_t>{{"codex", 1}}));
}

TEST_F(QueueTest, QueuedAnalysesTakeFreedPermitsInArrivalOrder) {
  start_default();
  tools_.set_rule(codex_answering(kAnswer, 50));
  // Three chat turns hold every permit.
  std::vector<core::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(*services_.analysis_permits.try_acquire());

  std::vector<std::string> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(analyze(import(one_screen("Screen " + std::to_string(i))), "codex"));
    ASSERT_TRUE(eventually([&] { return services_.analysis_permits.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& id : jobs) EXPECT_EQ(get("/jobs/" + id)["status"], "queued");
  EXPECT_TRUE(tools_.calls().empty());

  // One permit comes free: the five run one after another, in the order they came.
  held[0].release();
  for (const auto& id : jobs) EXPECT_EQ(wait_for_end(id)["status"], "complete");
  auto calls = tools_.calls();
  ASSERT_EQ(calls.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(core::dump(calls[i]["args"]), HasSubstr("Screen " + std::to_string(i))) << "call " << i;
  }
  EXPECT_TRUE(eventually([&] { return services_.analysis_permits.available() == 1; }));
  held.clear();
  EXPECT_TRUE(permits_settle());
}

TEST_F(QueueTest, AHundredAnalysesAtOnceNeverRunMoreThanThreeToolsAndAllEnd) {
  start_default();
  tools_.set_rule(codex_answering(kAnswer, 30));
  const std::string project = import(one_screen("A"));

  std::vector<std::string> jobs;
  std::mutex jobs_mutex;
  std::atomic<bool> sampling = true;
  std::atomic<std::size_t> most_running = 0;
  std::thread sampler([&] {
    while (sampling) {
      std::vector<std::string> ids;
      {
        std::lock_guard lock(jobs_mutex);
        ids = jobs;
      }
      // Jobs are read one at a time, so one seen running early in a sweep may have ended
      // before a later one started. A job seen running in two sweeps ran all the time between,
      // so those all ran at once at the end of the first sweep.
      auto running_of = [&](const std::vector<std::string>& of) {
        std::vector<std::string> running;
        for (const auto& id : of) {
          auto job = services_.jobs.get_job(id);
          if (job && job->status == "running") running.push_back(id);
        }
        return running;
      };
      const std::size_t running = running_of(running_of(ids)).size();
      if (running > most_running) most_running = running;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 100; ++i) {
    std::string id = analyze(project, "codex");
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(std::move(id));
  }
  for (const auto& id : jobs) EXPECT_EQ(wait_for_end(id, std::chrono::seconds(120))["status"], "complete");
  sampling = false;
  sampler.join();

  EXPECT_LE(most_running.load(), 3u);
  EXPECT_GE(most_running.load(), 1u);
  EXPECT_EQ(tools_.calls().size(), 100u);
  ASSERT_TRUE(permits_settle());
  EXPECT_EQ(services_.usage.get_all_today().at("codex"), 100u);
  EXPECT_TRUE(permits_settle());
  EXPECT_EQ(services_.analysis_permits.waiting(), 0u);
}

}  // namespace
}  // namespace ondrel::testing
