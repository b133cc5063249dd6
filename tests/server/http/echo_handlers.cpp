/*
 * Swaps the handlers of the agent's route table for ones that answer with what they were given, so
 * a test can see which route a request reached and how its path, query or body was read.
 * echo_routes builds the agent's table and replaces its handlers by name. The replies are mostly
 * built by route, which adds the handler's name to the echoed values; the chat stream and
 * hypotheses send forms of their own. The handlers share no state, so requests can come in any
 * order.
 */
#include "echo_handlers.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "server/http/response.h"
#include "server/start_server.h"

namespace ondrel::testing {
namespace {

using server::awaitable;
using server::Response;

// An absent value becomes null and an empty text stays "", so a test can tell the two apart.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// extra has to be a JSON object, since a key is set on it. The name is written last and would
// replace a "route" already in there.
Response route(std::string_view name, json extra = json::object()) {
  extra["route"] = name;
  return server::json_response(extra);
}

awaitable<Response> health() { co_return route("health"); }
// Answers the length of pad, not its text, so a huge import gets a tiny reply: a pad of "xxx"
// gives 3, a body without one gives 0. A pad that is not a text makes get throw.
awaitable<Response> import(server::ImportBody checked) {
  const json body = json::parse(checked.text);
  co_return route("import", {{"pad", body.contains("pad") ? body["pad"].get<std::string>().size() : 0}});
}
awaitable<Response> analyze(server::AnalyzeRequest r) {
  co_return route("analyze", {{"projectId", r.project_id}, {"cli", optional_text(r.cli)}, {"lang", optional_text(r.lang)}});
}
awaitable<Response> list_jobs(server::LatestJobQuery q) {
  co_return route("list_jobs", {{"figmaFileKey", optional_text(q.figma_file_key)}});
}
// Takes the same query type as list_jobs, so only the route name separates the two replies. That
// name is get_latest_job, while the table's entry is latest_job.
awaitable<Response> latest_job(server::LatestJobQuery q) {
  co_return route("get_latest_job", {{"figmaFileKey", optional_text(q.figma_file_key)}});
}
// Serves both the job and the results entries, so its reply cannot show which of them was reached.
// The id is taken by value, which keeps it alive in the coroutine's frame.
awaitable<Response> get_job(std::string id) { co_return route("get_job", {{"id", id}}); }
awaitable<Response> chat(server::ChatRequest r) {
  co_return route("chat", {{"jobId", r.job_id}, {"message", r.message}, {"displayMessage", optional_text(r.display_message)}});
}
// Each line ends in a newline, as NDJSON needs. The message hi gives a delta line with the text
// hi, then the done line.
awaitable<Response> chat_stream(server::ChatRequest r) {
  co_return server::stream_response("application/x-ndjson",
                                    server::fixed_lines({"{\"type\":\"delta\",\"text\":\"" + r.message + "\"}\n",
                                                         "{\"type\":\"done\"}\n"}));
}
// Ignores the body and answers 404 each time, which gives tests a handler reply with an error
// status.
awaitable<Response> hypotheses(json) {
  co_return server::json_response(json{{"error", "Job not found or not complete"}}, server::Status::not_found);
}
awaitable<Response> prerequisites() { co_return route("prerequisites"); }
awaitable<Response> cli_install(server::CLIRequest r) { co_return route("cli_install", {{"cli", r.cli}}); }
awaitable<Response> cli_login(server::CLIRequest r) { co_return route("cli_login", {{"cli", r.cli}}); }
awaitable<Response> setup_status(std::string id) { co_return route("cli_setup_status", {{"id", id}}); }
awaitable<Response> get_settings() { co_return route("get_settings"); }
// Both branches for onboarded are made json so that false and absent stay distinct: false is
// echoed as false, absent as null.
awaitable<Response> post_settings(server::SettingsUpdateRequest r) {
  co_return route("post_settings", {{"activeCli", optional_text(r.active_cli)},
                                    {"onboarded", r.onboarded ? json(*r.onboarded) : json(nullptr)}});
}
awaitable<Response> cli_logout(server::LogoutRequest r) { co_return route("cli_logout", {{"cli", r.cli}}); }
awaitable<Response> node_status() { co_return route("node_status"); }
awaitable<Response> node_ensure() { co_return route("node_ensure"); }
awaitable<Response> get_autostart() { co_return route("get_autostart"); }
awaitable<Response> post_autostart(json body) { co_return route("post_autostart", {{"body", body}}); }

}  // namespace

server::RouteTable echo_routes() {
  // The agent's own table; its handlers, and the stores made for them, are all replaced.
  server::Services services{jobs::JobStore(), settings::SettingsStore(), cli::setup::SetupStore()};
  server::RouteTable t = server::agent_routes(services, server::AgentConfig{});
  // The type given to replace is what the handler receives: void for nothing, std::string for an
  // id, json for a free body, else the request's own struct. Keep it equal to the handler's
  // parameter.
  t.replace<void>("health", health);
  t.replace<server::ImportBody>("import", import);
  t.replace<server::AnalyzeRequest>("analyze", analyze);
  t.replace<server::LatestJobQuery>("list_jobs", list_jobs);
  t.replace<server::LatestJobQuery>("latest_job", latest_job);
  t.replace<std::string>("job", get_job);
  t.replace<std::string>("results", get_job);
  t.replace<server::ChatRequest>("chat_stream", chat_stream);
  t.replace<server::ChatRequest>("chat", chat);
  t.replace<json>("hypotheses", hypotheses);
  t.replace<void>("prerequisites", prerequisites);
  t.replace<server::CLIRequest>("cli_install", cli_install);
  t.replace<server::CLIRequest>("cli_login", cli_login);
  t.replace<std::string>("setup_status", setup_status);
  t.replace<void>("get_settings", get_settings);
  t.replace<server::SettingsUpdateRequest>("post_settings", post_settings);
  t.replace<server::LogoutRequest>("cli_logout", cli_logout);
  t.replace<void>("node_status", node_status);
  t.replace<void>("node_ensure", node_ensure);
  t.replace<void>("get_autostart", get_autostart);
  t.replace<json>("post_autostart", post_autostart);
  return t;
}

}  // namespace ondrel::testing
