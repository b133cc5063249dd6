/*
 * Runs a real server inside the test process and drives it over HTTP, with helpers to import a
 * design, start an analysis and wait for its end. The constructor prepares the log and services,
 * start launches the server, and only then can the request helpers be used, as they need its port.
 * Besides the replies, tests can look at what the server leaves under the temporary home: job
 * files, the log and temporary entries. The free functions build the input designs and the
 * scripted tool output.
 */
#include "server_analysis/analysis_fixture.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "annotate/codec.h"
#include "cli/setup/setup_store.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/process.h"
#include "jobs/job_store.h"
#include "server/handlers/analyze.h"
#include "server/start_server.h"
#include "server_http/http_client.h"
#include "settings/settings_store.h"

namespace ondrel::testing {

// Ignoring SIGPIPE keeps a write to a closed connection or pipe from ending the test process. The
// services are kept in the fixture as well as given to the server, so that permits_settle can
// watch the permits the server uses.
AnalysisTest::AnalysisTest() {
  core::ignore_sigpipe();
  core::open_log_file(home_.path() / ".ondrel" / "logs" / "ondrel.log");
  server::Services services;
  services.jobs.emplace();
  services.settings.emplace();
  services.setup.emplace();
  services_ = server::with_shared_state(std::move(services));
}

// The server goes down before the log is closed, so that whatever it logs while stopping still has
// an open file.
AnalysisTest::~AnalysisTest() {
  server_.reset();
  core::close_log_file();
}

// Takes the standard handlers and replaces only the analyze one, so a test can set its own
// pipeline limits. A second call replaces the server but keeps the same services.
void AnalysisTest::start(server::PipelineConfig config) {
  auto handlers = server::agent_handlers();
  handlers.analyze = server::make_analyze_handler(std::move(config));
  server::ServerConfig server_config;
  server_config.linger_timeout = std::chrono::milliseconds(500);
  server_ = std::make_unique<TestServer>(std::move(handlers), server_config, services_);
}

void AnalysisTest::start_default() {
  server::PipelineConfig config;
  config.tool_timeout = std::chrono::milliseconds(20'000);
  start(std::move(config));
}

namespace {

// Parsing without exceptions gives a discarded value for broken JSON. The checks record a failure
// but do not stop, so the caller still gets a value back.
json parse_reply(const RawResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto value = json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << reply.body;
  return value;
}

}  // namespace

json AnalysisTest::get(std::string_view target) {
  HttpClient client(server_->port(), std::chrono::seconds(30));
  client.send(http_request("GET", target));
  return parse_reply(client.read_response());
}

json AnalysisTest::post(std::string_view target, std::string_view body) {
  HttpClient client(server_->port(), std::chrono::seconds(30));
  client.send(http_request("POST", target, "Content-Type: application/json\r\n", body));
  return parse_reply(client.read_response());
}

// An object without the id records a failure and yields an empty string, so the calling test goes
// on unless it checks.
std::string AnalysisTest::import(const json& design) {
  json reply = post("/import", core::dump(design));
  EXPECT_TRUE(reply.contains("projectId")) << reply;
  return reply.value("projectId", "");
}

std::string AnalysisTest::analyze(const std::string& project_id, std::optional<std::string> cli,
                                  std::optional<std::string> lang) {
  json body = {{"projectId", project_id}};
  // Options that are not given are left out of the body altogether, not sent as null.
  if (cli) body["cli"] = *cli;
  if (lang) body["lang"] = *lang;
  json reply = post("/analyze", core::dump(body));
  EXPECT_TRUE(reply.contains("jobId")) << reply;
  return reply.value("jobId", "");
}

// The limit is checked between polls, so one slow request can run past it. On a timeout the
// failure is recorded and the last view returned, for the test to report on.
json AnalysisTest::wait_for_end(const std::string& job_id, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json view;
  while (std::chrono::steady_clock::now() < until) {
    view = get("/jobs/" + job_id);
    const std::string status = view.value("status", "");
    if (status == "complete" || status == "failed") {
      json file = job_file(job_id);
      // An end counts only when the file on disk shows the same status as the reply, so a test may
      // read the file right after this returns. A missing or unparsable file is not an object and
      // leads to another poll.
      if (file.is_object() && file.value("status", "") == status) return view;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "job " << job_id << " did not end; last view " << view;
  return view;
}

// Gives null for a missing file and a discarded value for one that does not parse; neither is an
// object, which is how callers tell them apart from a job.
json AnalysisTest::job_file(const std::string& job_id) const {
  std::ifstream in(home_.path() / ".ondrel" / "jobs" / (job_id + ".json"));
  if (!in) return nullptr;
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

std::string AnalysisTest::log_text() const {
  std::ifstream in(home_.path() / ".ondrel" / "logs" / "ondrel.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> AnalysisTest::temp_entries() const {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty range instead of an
  // exception, so no folder and an empty folder look the same.
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / ".ondrel" / "tmp", ec)) {
    out.push_back(entry.path());
  }
  return out;
}

bool AnalysisTest::permits_settle() {
  return eventually([this] { return services_.analysis_permits->available() == server::kAnalysisPermits; });
}

// The condition is tried before the clock is read, so it runs at least once even with a limit of
// zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string screenshot(unsigned width, unsigned height) {
  annotate::RgbaImage image;
  image.width = width;
  image.height = height;
  // Four bytes per pixel, so 160 by 120 takes 76800 bytes. The cast comes first so that the
  // product is computed in size_t and not in unsigned.
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0xC0);
  auto jpeg = annotate::encode_jpeg(image);
  EXPECT_TRUE(jpeg.has_value());
  return "data:image/jpeg;base64," + core::base64_encode(jpeg.value_or(""));
}

// The two screens are tied together twice: the connection goes from id 1:1 to 1:2, and the button
// on the first names Checkout as its target.
json two_screen_design() {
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
  return {{"metadata", {{"appType", "mobile"}}},
          {"figma", {{"fileKey", "FILE1"}, {"pageId", "0:1"}, {"pageName", "Flows"}}},
          {"frames", json::array({search, checkout})},
          {"connections", json::array({{{"sourceFrameId", "1:1"}, {"targetFrameId", "1:2"}, {"trigger", "ON_CLICK"}}})}};
}

// The pause lies between the two text pieces, so for that time only the first has been sent. The
// result line must hold both joined: with first "ab" and rest "cd" it carries "abcd". The session
// id is the same in the opening and closing lines.
json claude_pass(std::string_view marker, const std::string& first, const std::string& rest,
                 const std::string& session, int pause_ms) {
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
