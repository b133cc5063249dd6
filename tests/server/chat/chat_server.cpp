/*
 * Drives a real agent server for the chat tests. The constructor passes the chat limits in through
 * the server's configure callback; jobs then go straight into the server's own store, so no
 * analysis has to run first. Requests are either sent and read whole, or handed out as bytes for a
 * test that holds the connection itself. The free functions at the end build the rules and output
 * lines that the fake tools play.
 */
#include "chat_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "process/process.h"
#include "server/handlers/chat.h"
#include "server/handlers/generate_hypotheses.h"
#include "support/eventually.h"

namespace ondrel::testing {

server::ChatConfig ChatServer::short_chat_config() {
  server::ChatConfig config;
  config.chat_timeout = std::chrono::milliseconds(10'000);
  config.hypothesis_timeout = std::chrono::milliseconds(10'000);
  return config;
}

namespace {

AgentServer::Options chat_routes(const server::ChatConfig& chat, server::ServerConfig http) {
  // Done before the server is built: writing to a connection whose client has left would otherwise
  // end the whole test process.
  process::ignore_sigpipe();
  AgentServer::Options options;
  options.configure = [chat](server::AgentConfig& config) { config.chat = chat; };
  options.http = std::move(http);
  return options;
}

}  // namespace

ChatServer::ChatServer(server::ChatConfig chat, server::ServerConfig http) : server_(chat_routes(chat, std::move(http))) {}

std::string ChatServer::add_job(std::optional<json> result, std::string status, std::string cli) {
  jobs::Job job = jobs::make_queued_job("project-1", std::move(cli), std::nullopt, std::nullopt, std::nullopt);
  job.status = std::move(status);
  job.result = std::move(result);
  return services().jobs.create_job(std::move(job));
}

// Returns a copy, so a test can keep the state from before a request and compare it later. An
// unknown id throws and fails the test.
jobs::Job ChatServer::job(const std::string& id) const {
  auto found = services().jobs.get_job(id);
  if (!found) throw std::runtime_error("no job " + id);
  return *found;
}

std::string ChatServer::request(std::string_view target, const json& body) {
  return http_request("POST", target, "Content-Type: application/json\r\n", body.dump());
}

RawResponse ChatServer::post(std::string_view target, const json& body) {
  return request_once(port(), "POST", target, body.dump(), "Content-Type: application/json\r\n");
}

bool ChatServer::permits_become(std::size_t count, std::chrono::milliseconds limit) const {
  return eventually([&] { return services().analysis_permits.available() == count; }, limit);
}

json claude_rule(std::vector<json> steps) { return {{"tool", "claude"}, {"steps", std::move(steps)}}; }

json delta_step(std::string_view text) {
  return {{"line", {{"type", "content_block_delta"}, {"delta", {{"text", text}}}}}};
}

json result_step(std::string_view result, std::optional<std::string> session) {
  json line = {{"type", "result"}, {"result", result}};
  // Without a session the key is left out altogether, not set to null.
  if (session) line["session_id"] = *session;
  return {{"line", std::move(line)}};
}

}  // namespace ondrel::testing
