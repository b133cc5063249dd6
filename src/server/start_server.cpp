/*
 * Builds the agent's route table and runs the HTTP server on it. The entry that takes Services
 * turns them into a table through agent_routes, then awaits the entry that takes a ready table.
 * That one wraps the table in a shared const Router, announces the start, binds a listener and
 * serves until serving ends. A failed bind is written as an error notice and the coroutine then
 * finishes normally, so the awaiting caller gets no error from it.
 */
#include "server/start_server.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "server/handlers/analyze.h"
#include "server/handlers/autostart.h"
#include "server/handlers/chat.h"
#include "server/handlers/health.h"
#include "server/handlers/generate_hypotheses.h"
#include "server/handlers/import.h"
#include "server/handlers/jobs.h"
#include "server/handlers/node.h"
#include "server/handlers/settings_routes.h"
#include "server/handlers/cli_setup.h"
#include "server/http/listener.h"

namespace ondrel::server {
namespace {

// The body limits, by what the body carries; a larger declared length is refused unread.
constexpr std::uint64_t kImportBodyLimit = 10 * 1024 * 1024;  // a design document with its images
constexpr std::uint64_t kRequestBodyLimit = 1024 * 1024;      // an analysis or chat request
constexpr std::uint64_t kHypothesesBodyLimit = 256 * 1024;
constexpr std::uint64_t kSmallBodyLimit = 64 * 1024;  // settings and tool setup
constexpr std::uint64_t kAutostartBodyLimit = 1024;

}  // namespace

// The captures copy handles and configuration values out of s and c, so the finished table refers
// to neither and may outlive both. A new row must do the same: a captured reference to c would
// dangle once the caller's temporary AgentConfig is gone.
RouteTable agent_routes(const Services& s, const AgentConfig& c) {
  using boost::beast::http::verb::get;
  using boost::beast::http::verb::post;
  constexpr auto refused = ExtraSegments::refused;

  // Each row: what it matches, what it reads, and the handler with the handles it uses.
  // Match order matters: /jobs/latest before /jobs/:id.
  RouteTable t;
  // This usage handle shares its counts with the one in the analyze row, so completed analyses
  // show up here without further wiring.
  t.add({.name = "health", .method = get, .path = "/health"},
        no_input(),
        [settings = s.settings, usage = s.usage] { return handle_health(settings, usage); });
  t.add({.name = "import", .method = post, .path = "/import"},
        import_document(kImportBodyLimit),
        [jobs = s.jobs](ImportBody body) { return handle_import(std::move(body), jobs); });
  // The permits are the same semaphore that both chat rows capture, so analyses and chats draw on
  // one pool of three.
  t.add({.name = "analyze", .method = post, .path = "/analyze"},
        json_record<AnalyzeRequest>(kRequestBodyLimit),
        [jobs = s.jobs, settings = s.settings, permits = s.analysis_permits, usage = s.usage,
         config = c.analysis](AnalyzeRequest request) {
          return handle_analyze(std::move(request), jobs, settings, permits, usage, config);
        });
  t.add({.name = "list_jobs", .method = get, .path = "/jobs", .extra = refused},
        job_query(),
        [jobs = s.jobs](LatestJobQuery query) { return handle_list_jobs(std::move(query), jobs); });
  // Placed below the next row, this path would match /jobs/:id instead, and handle_get_job would
  // look for a job with the id "latest".
  t.add({.name = "latest_job", .method = get, .path = "/jobs/latest"},
        job_query(),
        [jobs = s.jobs](LatestJobQuery query) { return handle_get_latest_job(std::move(query), jobs); });
  t.add({.name = "job", .method = get, .path = "/jobs/:id"},
        path_param(),
        [jobs = s.jobs](std::string id) { return handle_get_job(std::move(id), jobs); });
  // A second path to the job handler: a change to handle_get_job alters the replies of both
  // /jobs/:id and /results/:id.
  t.add({.name = "results", .method = get, .path = "/results/:id"},
        path_param(),
        [jobs = s.jobs](std::string id) { return handle_get_job(std::move(id), jobs); });
  t.add({.name = "chat_stream", .method = post, .path = "/chat/stream", .extra = refused},
        json_record<ChatRequest>(kRequestBodyLimit),
        [permits = s.analysis_permits, jobs = s.jobs, config = c.chat](ChatRequest request) {
          return handle_chat_stream(std::move(request), permits, jobs, config);
        });
  t.add({.name = "chat", .method = post, .path = "/chat", .extra = refused, .ends_with_client = true},
        json_record<ChatRequest>(kRequestBodyLimit),
        [permits = s.analysis_permits, jobs = s.jobs, config = c.chat](ChatRequest request) {
          return handle_chat(std::move(request), permits, jobs, config);
        });
  // Runs on the chat configuration but is handed no permits, so it does not draw on the pool that
  // analyses and chats share. The body arrives as plain json, not as a typed record, which leaves
  // its fields for the handler to check.
  t.add({.name = "hypotheses", .method = post, .path = "/generate-hypotheses", .extra = refused,
         .ends_with_client = true},
        any_json(kHypothesesBodyLimit),
        [jobs = s.jobs, settings = s.settings, config = c.chat](json body) {
          return handle_generate_hypotheses(std::move(body), jobs, settings, config);
        });
  t.add({.name = "prerequisites", .method = get, .path = "/cli/prerequisites"},
        no_input(),
        [config = c.node] { return handle_prerequisites(config); });
  // Install and login capture the same setup store that /cli/setup/:id reads, so a task recorded
  // by either can be looked up there by id.
  t.add({.name = "cli_install", .method = post, .path = "/cli/install"},
        json_record<CLIRequest>(kSmallBodyLimit),
        [setup = s.setup, config = c.setup](CLIRequest request) {
          return handle_cli_install(std::move(request), setup, config);
        });
  t.add({.name = "cli_login", .method = post, .path = "/cli/login"},
        json_record<CLIRequest>(kSmallBodyLimit),
        [setup = s.setup, config = c.setup](CLIRequest request) {
          return handle_cli_login(std::move(request), setup, config);
        });
  t.add({.name = "setup_status", .method = get, .path = "/cli/setup/:id"},
        path_param(),
        [setup = s.setup](std::string id) { return handle_cli_setup_status(std::move(id), setup); });
  t.add({.name = "get_settings", .method = get, .path = "/settings"},
        no_input(),
        [settings = s.settings] { return handle_get_settings(settings); });
  t.add({.name = "post_settings", .method = post, .path = "/settings"},
        json_record<SettingsUpdateRequest>(kSmallBodyLimit),
        [settings = s.settings](SettingsUpdateRequest request) {
          return handle_post_settings(std::move(request), settings);
        });
  t.add({.name = "cli_logout", .method = post, .path = "/cli/logout"},
        json_record<LogoutRequest>(kSmallBodyLimit),
        [config = c.setup](LogoutRequest request) { return handle_cli_logout(std::move(request), config); });
  t.add({.name = "node_status", .method = get, .path = "/node/status"},
        no_input(),
        [config = c.node] { return handle_node_status(config); });
  // The handler needs only the configuration, so the body is left to the session, which drains it
  // or closes the connection after the reply.
  t.add({.name = "node_ensure", .method = post, .path = "/node/ensure"},
        unread_body(),
        [config = c.node] { return handle_node_ensure(config); });
  t.add({.name = "get_autostart", .method = get, .path = "/autostart"},
        no_input(),
        [launcher = s.launcher] { return handle_get_autostart(launcher); });
  t.add({.name = "post_autostart", .method = post, .path = "/autostart"},
        any_json(kAutostartBodyLimit),
        [launcher = s.launcher, settings = s.settings](json body) {
          return handle_post_autostart(std::move(body), launcher, settings);
        });
  return t;
}

boost::asio::awaitable<void> start_server(RouteTable routes, ServerConfig config) {
  auto router = std::make_shared<const Router>(std::move(routes));

  // Copied out first because config is moved into Listener::bind below, while the messages after
  // that call still need the address.
  const std::string port = std::to_string(config.port);
  const std::string address = config.address;
  const std::string where = address + ":" + port;
  // Written before binding, so that it appears even when binding fails.
  core::log_info("[server] Ondrel HTTP server starting on port " + port);
  std::printf("Ondrel HTTP server starting on port %s\n", port.c_str());
  // Standard output is block-buffered when it is a pipe or a file, so without the flush a process
  // waiting for this line might not see it while the server runs.
  std::fflush(stdout);

  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = Listener::bind(executor, std::move(config), router);
  if (!listener) {
    core::write_notice("error binding to " + where + ": " + listener.error(), core::LogLevel::Error);
    co_return;
  }
  // The port is asked of the listener, not taken from the configured value: binding to port 0 lets
  // the system choose a free one, known only after the bind.
  core::log_info("listening on http://" + address + ":" + std::to_string((*listener)->port()));
  co_await (*listener)->serve();
}

boost::asio::awaitable<void> start_server(Services services, ServerConfig config) {
  // Named locals: g++ 12 mishandles a temporary argument of an awaited coroutine.
  RouteTable routes = agent_routes(services, AgentConfig{});
  co_await start_server(std::move(routes), std::move(config));
}

}  // namespace ondrel::server
