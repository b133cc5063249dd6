/*
 * Drives the analysis routes over HTTP and builds the designs and tool scripts the tests feed
 * them. A test starts the server, imports a design to get a project id, passes that to analyze to
 * get a job id, and then polls until the job has ended. The server has to be started first,
 * because requests take their port from it. The log, the job files and the temporary entries lie
 * under one temporary home, where the readers here look for them directly instead of asking the
 * server.
 */
#include "analysis_fixture.h"

#include <fstream>
#include <iterator>

#include "annotate/codec.h"
#include "core/base64.h"
#include "core/log.h"
#include "process/process.h"
#include "server/handlers/analyze.h"
#include "server/start_server.h"
#include "support/http_client.h"

namespace ondrel::testing {

AnalysisTest::AnalysisTest() {
  // A write to a pipe or socket whose reader has gone must come back as an error; the signal's
  // default action would end the whole test program.
  process::ignore_sigpipe();
  core::open_log_file(home_.path() / ".ondrel" / "logs" / "ondrel.log");
}

AnalysisTest::~AnalysisTest() {
  // The server goes first so that it can still log while it stops. Left to the member's own
  // destruction, it would outlive the open log file.
  server_.reset();
  core::close_log_file();
}

void AnalysisTest::start(server::PipelineConfig config) {
  server::AgentConfig agent;
  agent.analysis = std::move(config);
  // On a second call the new server is built before the old one is destroyed, and both work on the
  // same services_.
  server_ = std::make_unique<TestServer>(server::agent_routes(services_, agent), AgentServer::short_linger());
}

void AnalysisTest::start_default() {
  server::PipelineConfig config;
  // Kept below the 60 seconds that wait_for_end allows by default, so one tool run can reach its
  // limit before the wait gives up.
  config.tool_timeout = std::chrono::milliseconds(20'000);
  start(std::move(config));
}

json AnalysisTest::get(std::string_view target) { return json_reply(request_once(server_->port(), "GET", target)); }

json AnalysisTest::post(std::string_view target, std::string_view body) {
  return json_reply(request_once(server_->port(), "POST", target, body, "Content-Type: application/json\r\n"));
}

std::string AnalysisTest::import(const json& design) {
  json reply = post("/import", core::dump(design));
  // EXPECT, because ASSERT returns without a value and does not compile here. After a reply
  // without the key, the caller goes on with an empty id.
  EXPECT_TRUE(reply.contains("projectId")) << reply;
  return reply.value("projectId", "");
}

std::string AnalysisTest::analyze(const std::string& project_id, std::optional<std::string> cli,
                                  std::optional<std::string> lang) {
  json body = {{"projectId", project_id}};
  // An option that is not given is left out of the body, not sent as null, so the route sees the
  // key as absent.
  if (cli) body["cli"] = *cli;
  if (lang) body["lang"] = *lang;
  json reply = post("/analyze", core::dump(body));
  EXPECT_TRUE(reply.contains("jobId")) << reply;
  return reply.value("jobId", "");
}

json AnalysisTest::wait_for_end(const std::string& job_id, std::chrono::milliseconds limit) {
  json view;
  const bool ended = eventually(
      [&] {
        view = get("/jobs/" + job_id);
        const std::string status = view.value("status", "");
        if (status != "complete" && status != "failed") return false;
        json file = job_file(job_id);
        // A missing file reads as null and a half-written one as a discarded value; neither is an
        // object, so polling goes on until the file agrees with the view.
        return file.is_object() && file.value("status", "") == status;
      },
      limit);
  if (!ended) ADD_FAILURE() << "job " << job_id << " did not end; last view " << view;
  return view;
}

json AnalysisTest::job_file(const std::string& job_id) const {
  std::ifstream in(home_.path() / ".ondrel" / "jobs" / (job_id + ".json"));
  if (!in) return nullptr;
  // The final false turns exceptions off: bad JSON gives a discarded value, which a poll can meet
  // while the file is being written.
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

std::string AnalysisTest::log_text() const {
  std::ifstream in(home_.path() / ".ondrel" / "logs" / "ondrel.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> AnalysisTest::temp_entries() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code passed, a missing directory gives an end iterator instead of an exception,
  // so the list stays empty.
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / ".ondrel" / "tmp", ec)) {
    out.push_back(entry.path());
  }
  return out;
}

bool AnalysisTest::permits_settle() {
  return eventually([this] { return services_.analysis_permits.available() == server::kAnalysisPermits; });
}

std::string screenshot(unsigned width, unsigned height) {
  annotate::RgbaImage image;
  image.width = width;
  image.height = height;
  // The cast comes first so that the whole product is computed as size_t. A 160 by 120 image takes
  // 76,800 bytes, four for each pixel.
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0xC0);
  auto jpeg = annotate::encode_jpeg(image);
  EXPECT_TRUE(jpeg.has_value());
  return "data:image/jpeg;base64," + core::base64_encode(jpeg.value_or(""));
}

json two_screen_design() {
  // The button lies at (20, 30), inside the 160 by 120 screen, so its marker falls within the
  // picture.
  json search_button = {{"name", "Search button"},      {"type", "INSTANCE"},
                        {"componentName", "Button/Primary"}, {"isInteractive", true},
                        {"interactionTarget", "Checkout"}, {"bounds", {{"x", 20}, {"y", 30}}}};
  json search = {{"id", "1:1"},   {"name", "Search"}, {"width", 160}, {"height", 120},
                 {"imageData", screenshot(160, 120)}, {"layers", json::array({search_button})}};
  json checkout = {{"id", "1:2"},
                   {"name", "Checkout"},
                   {"width", 160},
                   {"height", 120},
                   {"imageData", screenshot(160, 120)},
                   {"layers", json::array({{{"name", "Total"}, {"type", "TEXT"}, {"textContent", "Total 20"}}})}};
  // The connection refers to the screens by the ids set above, so "1:1" and "1:2" must change in
  // both places together.
  return {{"metadata", {{"appType", "mobile"}}},
          {"figma", {{"fileKey", "FILE1"}, {"pageId", "0:1"}, {"pageName", "Flows"}}},
          {"frames", json::array({search, checkout})},
          {"connections", json::array({{{"sourceFrameId", "1:1"}, {"targetFrameId", "1:2"}, {"trigger", "ON_CLICK"}}})}};
}

json claude_pass(std::string_view marker, const std::string& first, const std::string& rest,
                 const std::string& session, int pause_ms) {
  // The result line repeats first + rest, so the final answer equals the joined deltas. During the
  // pause only first has been sent, which gives a test time to look at a partial state.
  return {{"tool", "claude"},
          {"stdin_contains", marker},
          {"steps", json::array({
                        {{"line", {{"type", "system"}, {"session_id", session}, {"model", "claude-opus-test"}}}},
                        {{"line", {{"type", "content_block_delta"}, {"delta", {{"text", first}}}}}},
                        {{"sleep_ms", pause_ms}},
                        {{"line", {{"type", "content_block_delta"}, {"delta", {{"text", rest}}}}}},
                        {{"line", {{"type", "result"}, {"result", first + rest}, {"session_id", session}}}},
                    })}};
}

}  // namespace ondrel::testing
