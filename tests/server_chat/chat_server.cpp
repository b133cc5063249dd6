/*
 * Runs the agent's routes on a test HTTP server with chosen chat timeouts, and builds the rules
 * and steps for a fake claude. The constructor creates the stores, passes them through
 * with_shared_state and gives the result to the server, keeping services_ so that add_job, job and
 * permits_become work on the same state. request only builds the bytes of a POST; post sends them
 * on a fresh connection and reads one reply.
 */
#include "server_chat/chat_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "cli/setup/setup_store.h"
#include "core/process.h"
#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/handlers/chat.h"
#include "server/handlers/hypotheses.h"
#include "server/start_server.h"
#include "settings/settings_store.h"

namespace ondrel::testing {

server::ChatConfig ChatServer::short_chat_config() {
  server::ChatConfig config;
  config.chat_timeout = std::chrono::milliseconds(10'000);
  config.hypothesis_timeout = std::chrono::milliseconds(10'000);
  return config;
}

ChatServer::ChatServer(server::ChatConfig chat, server::ServerConfig http) {
  // Writing to a connection the other side has closed would otherwise raise SIGPIPE, which by
  // default ends the whole test program.
  core::ignore_sigpipe();
  services_.jobs.emplace();
  services_.settings.emplace();
  services_.setup.emplace();
  services_ = server::with_shared_state(std::move(services_));

  server::Handlers handlers = server::agent_handlers();
  // These three replace the table's own handlers so that `chat` applies to them; the other routes
  // stay as agent_handlers() made them.
  handlers.chat_stream = server::chat_stream_handler(chat);
  handlers.chat = server::chat_handler(chat);
  handlers.generate_hypotheses = server::generate_hypotheses_handler(chat);
  server_ = std::make_unique<TestServer>(std::move(handlers), http, services_);
}

ChatServer::~ChatServer() { server_.reset(); }

std::string ChatServer::add_job(std::optional<json> result, std::string status, std::string cli) {
  jobs::Job job = jobs::make_queued_job("project-1", std::move(cli), std::nullopt, std::nullopt, std::nullopt);
  job.status = std::move(status);
  job.result = std::move(result);
  return services_.jobs->create_job(std::move(job));
}

// Returns a copy, so a test must ask again to see a later change.
jobs::Job ChatServer::job(const std::string& id) const {
  auto found = services_.jobs->get_job(id);
  if (!found) throw std::runtime_error("no job " + id);
  return *found;
}

std::string ChatServer::request(std::string_view target, const json& body) {
  return http_request("POST", target, "Content-Type: application/json\r\n", body.dump());
}

RawResponse ChatServer::post(std::string_view target, const json& body) {
  HttpClient client(port(), std::chrono::seconds(30));
  client.send(request(target, body));
  return client.read_response();
}

// The count must match exactly, and it is sampled every 10 ms, so a value held more briefly can be
// missed.
bool ChatServer::permits_become(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (services_.analysis_permits->available() == count) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

json claude_rule(std::vector<json> steps) { return {{"tool", "claude"}, {"steps", std::move(steps)}}; }

// The doubled braces make an object: "hi" gives {"line": {"type": "content_block_delta", "delta":
// {"text": "hi"}}}.
json delta_step(std::string_view text) {
  return {{"line", {{"type", "content_block_delta"}, {"delta", {{"text", text}}}}}};
}

json result_step(std::string_view result, std::optional<std::string> session) {
  json line = {{"type", "result"}, {"result", result}};
  // Without a session the key is left out, not written as null.
  if (session) line["session_id"] = *session;
  return {{"line", std::move(line)}};
}

}  // namespace ondrel::testing
