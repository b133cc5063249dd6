#pragma once
// The tool setup routes: POST /cli/install and POST /cli/login register a setup task, start
// its work in the background and answer {"setupId"} at once; GET /cli/setup/:id shows a task;
// POST /cli/logout signs out while the request waits.

#include <string>

#include "cli/setup/setup_config.h"
#include "cli/setup/setup_store.h"
#include "server/http/records.h"
#include "server/http/response.h"

namespace ondrel::server {

// `config` reaches every install, sign-in and sign-out these start.
awaitable<Response> handle_cli_install(CLIRequest request, cli::setup::SetupStore store,
                                       cli::setup::SetupConfig config);
awaitable<Response> handle_cli_login(CLIRequest request, cli::setup::SetupStore store, cli::setup::SetupConfig config);
awaitable<Response> handle_cli_setup_status(std::string id, cli::setup::SetupStore store);
awaitable<Response> handle_cli_logout(LogoutRequest request, cli::setup::SetupConfig config);

}  // namespace ondrel::server
