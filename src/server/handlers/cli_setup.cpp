#include "server/handlers/cli_setup.h"

#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/setup/install_cli.h"
#include "cli/setup/login_cli.h"
#include "cli/setup/logout.h"
#include "cli/setup/setup_store.h"
#include "core/log.h"
#include "core/task.h"
#include "settings/tool_ids.h"

namespace ondrel::server {
namespace {

namespace asio = boost::asio;
using cli::setup::SetupConfig;
using cli::setup::SetupStore;

Response error_reply(std::string_view text) { return json_response(json{{"error", text}}); }

// Waits for a setup task and makes an escaped exception visible: it is logged, and a task
// left "running" is failed, so the tool is not blocked from a new attempt.
asio::awaitable<void> watch_setup_task(core::JoinHandle<void> work, SetupStore store, std::string task_id) {
  try {
    auto outcome = co_await work.join();
    if (outcome) co_return;
    const std::string text = "Task join error: " + outcome.error().message;
    core::log_error("[setup] " + text);
    auto task = store.get_task(task_id);
    if (task && task->status == cli::setup::kStatusRunning) store.fail_task(task_id, text);
  } catch (...) {
    // Only a shutdown of the runtime cancels the join; the task goes with it.
  }
}

void start_setup_task(const asio::any_io_executor& executor, asio::awaitable<void> work, SetupStore store,
                      std::string task_id) {
  auto handle = core::spawn(executor, std::move(work));
  // The watcher catches everything it meets, so its own handle may be dropped.
  (void)core::spawn(executor, watch_setup_task(std::move(handle), std::move(store), std::move(task_id)));
}

enum class Kind { install, login };

asio::awaitable<Response> start_task(Kind kind, CLIRequest request, SetupStore store, SetupConfig config) {
  if (!settings::is_tool_id(request.cli)) co_return error_reply("Invalid CLI");
  const std::string_view kind_name = kind == Kind::install ? cli::setup::kKindInstall : cli::setup::kKindLogin;
  auto task_id = store.create_task_unless_running(request.cli, kind_name);
  if (!task_id) {
    co_return error_reply(kind == Kind::install ? "Installation already in progress" : "Login already in progress");
  }
  // The task outlives the request; it stays on the connection's thread, which lives on.
  auto executor = co_await asio::this_coro::executor;
  auto work = kind == Kind::install ? cli::setup::run_install_task(store, *task_id, request.cli, std::move(config))
                                    : cli::setup::login_cli(store, *task_id, request.cli, std::move(config));
  start_setup_task(executor, std::move(work), store, *task_id);
  co_return json_text_response(to_json_text(SetupResponse{*task_id}));
}

}  // namespace

awaitable<Response> handle_cli_install(CLIRequest request, SetupStore store, SetupConfig config) {
  co_return co_await start_task(Kind::install, std::move(request), std::move(store), std::move(config));
}

awaitable<Response> handle_cli_login(CLIRequest request, SetupStore store, SetupConfig config) {
  co_return co_await start_task(Kind::login, std::move(request), std::move(store), std::move(config));
}

awaitable<Response> handle_cli_setup_status(std::string id, SetupStore store) {
  auto task = store.get_task(id);
  if (!task) co_return error_reply("Setup task not found");
  co_return json_response(json{
      {"cliId", task->cli},
      {"id", task->id},
      {"message", task->message ? json(*task->message) : json(nullptr)},
      {"operation", task->kind},
      {"status", task->status},
  });
}

awaitable<Response> handle_cli_logout(LogoutRequest request, SetupConfig config) {
  auto outcome = co_await cli::setup::logout_cli(std::move(request.cli), std::move(config));
  if (!outcome) co_return error_reply(outcome.error());
  co_return json_response(json{{"success", true}});
}

}  // namespace ondrel::server
