#pragma once
// The real route table, with its analysis route running under a test's pipeline
// configuration, over fresh stores under a temporary HOME, with the fake tools first on PATH
// and the log written to the HOME's log file. Requests go over loopback, one connection each.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/semaphore.h"
#include "server/analysis/pipeline.h"
#include "server/services.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/server/agent_server.h"
#include "support/server/test_server.h"

namespace ondrel::testing {

class AnalysisTest : public ::testing::Test {
 public:
  AnalysisTest();
  ~AnalysisTest() override;

  // Starts the server; a test that wants another configuration calls it before any request.
  void start(server::PipelineConfig config);
  void start_default();

  json get(std::string_view target);
  json post(std::string_view target, std::string_view body);

  // POST /import of `design`; its project id.
  std::string import(const json& design);
  // POST /analyze; its job id.
  std::string analyze(const std::string& project_id, std::optional<std::string> cli,
                      std::optional<std::string> lang = std::nullopt);
  // Polls GET /jobs/{id} until the status is "complete" or "failed" and the job file holds
  // that status (it is written just after); the last view.
  json wait_for_end(const std::string& job_id, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The job file of a finished job.
  json job_file(const std::string& job_id) const;
  std::string log_text() const;
  // Waits until every permit is free again (the queue tasks have counted and let go).
  bool permits_settle();
  // Entries of ~/.ondrel/tmp (none when it does not exist).
  std::vector<std::filesystem::path> temp_entries() const;

  AgentHome agent_;
  const TempHome& home_ = agent_.home();
  server::Services& services_ = agent_.services();
  FakeTools tools_{"claude", "gemini", "codex"};
  std::unique_ptr<TestServer> server_;
};

// A JPEG screenshot of the given size as the plugin sends it ("data:image/jpeg;base64,...").
std::string screenshot(unsigned width, unsigned height);

// Two screens with screenshots: "Search" (one interactive button, so one marker) and
// "Checkout" (no interactive layer), a flow between them, and the Figma identifiers.
json two_screen_design();

// A stream-json run of the fake `claude` for the pass whose prompt holds `marker`: a system
// line with the session id and model, `first` as one text delta, a pause, `rest` as another,
// then the result line.
json claude_pass(std::string_view marker, const std::string& first, const std::string& rest,
                 const std::string& session, int pause_ms);

}  // namespace ondrel::testing
