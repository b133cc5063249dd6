#include "server/start_server.h"

#include <cstdio>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/semaphore.h"
#include "server/analysis/usage_tracker.h"
#include "server/handlers/analyze.h"
#include "server/handlers/autostart.h"
#include "server/handlers/chat.h"
#include "server/handlers/health.h"
#include "server/handlers/hypotheses.h"
#include "server/handlers/import.h"
#include "server/handlers/jobs.h"
#include "server/handlers/node.h"
#include "server/handlers/settings.h"
#include "server/handlers/setup.h"
#include "server/http/listener.h"
#include "server/http/router.h"
#include "server/system/launcher.h"

namespace ondrel::server {

Handlers agent_handlers() {
  Handlers handlers;
  // Each route's handler is wired here as it is written.
  handlers.health = handle_health;
  handlers.import = handle_import;
  handlers.analyze = handle_analyze;
  handlers.list_jobs = handle_list_jobs;
  handlers.get_latest_job = handle_get_latest_job;
  handlers.get_job = handle_get_job;  // also GET /results/:id
  handlers.get_settings = handle_get_settings;
  handlers.post_settings = handle_post_settings;
  set_setup_handlers(handlers);  // install, login, setup status, logout
  handlers.chat_stream = chat_stream_handler();
  handlers.chat = chat_handler();
  handlers.generate_hypotheses = generate_hypotheses_handler();
  handlers.prerequisites = handle_prerequisites;
  handlers.node_status = handle_node_status;
  handlers.node_ensure = handle_node_ensure;
  handlers.get_autostart = handle_get_autostart;
  handlers.post_autostart = handle_post_autostart;
  return handlers;
}

Services with_shared_state(Services services) {
  if (!services.analysis_permits) services.analysis_permits.emplace(kAnalysisPermits);
  if (!services.usage) services.usage.emplace();
  if (!services.launcher) services.launcher = system::make_launcher();
  return services;
}

boost::asio::awaitable<void> start_server(Services services, Handlers handlers, ServerConfig config) {
  auto router = std::make_shared<const Router>(std::move(handlers), with_shared_state(std::move(services)));

  const std::string port = std::to_string(config.port);
  const std::string address = config.address;
  const std::string where = address + ":" + port;
  // Written before binding, so that it appears even when binding fails.
  core::log_info("[server] Ondrel HTTP server starting on port " + port);
  std::printf("Ondrel HTTP server starting on port %s\n", port.c_str());
  std::fflush(stdout);

  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = Listener::bind(executor, std::move(config), router);
  if (!listener) {
    std::fprintf(stderr, "error binding to %s: %s\n", where.c_str(), listener.error().c_str());
    std::fflush(stderr);
    co_return;
  }
  core::log_info("listening on http://" + address + ":" + std::to_string((*listener)->port()));
  co_await (*listener)->serve();
}

boost::asio::awaitable<void> start_server(Services services, ServerConfig config) {
  co_await start_server(std::move(services), agent_handlers(), std::move(config));
}

}  // namespace ondrel::server
