#pragma once
// The tool setup routes: POST /cli/install and POST /cli/login register a setup task, start
// its work in the background and answer {"setupId"} at once; GET /cli/setup/:id shows a task;
// POST /cli/logout signs out while the request waits.

#include <string>

#include "cli/setup/setup_config.h"
#include "server/http/handlers.h"

namespace ondrel::server {

awaitable<Response> handle_cli_install(CLIRequest request, Services services, cli::setup::SetupConfig config = {});
awaitable<Response> handle_cli_login(CLIRequest request, Services services, cli::setup::SetupConfig config = {});
awaitable<Response> handle_cli_setup_status(std::string id, Services services);
awaitable<Response> handle_cli_logout(LogoutRequest request, Services services, cli::setup::SetupConfig config = {});

// Fills the four slots; `config` reaches every install, sign-in and sign-out they start.
void set_setup_handlers(Handlers& handlers, cli::setup::SetupConfig config = {});

}  // namespace ondrel::server
