#pragma once
// The agent's shell on the headless platform under a temporary HOME: the real setup step,
// stores and handlers, with the start-at-login step pointed at the temporary home and no
// server (the tests of the whole program start the agent itself).

#include <boost/asio/io_context.hpp>

#include "app/agent.h"
#include "app/app.h"
#include "app/login_item.h"
#include "app/setup.h"
#include "core/files.h"
#include "platform/headless.h"
#include "support/temp_home.h"

namespace ondrel::app {

// The platform's names the shell tests speak in.
using platform::CloseResponse;
using platform::HeadlessOptions;
using platform::HeadlessPlatform;
using platform::WindowEvent;
using platform::WindowEventKind;

}  // namespace ondrel::app

namespace ondrel::app::testing {

// The login item points at an "installed" program inside `home`, which this creates.
inline SetupServices services_under(const std::filesystem::path& home, boost::asio::io_context& ioc) {
  (void)core::write_file_atomic(home / "Ondrel", "#!/bin/sh\n", 0755);
  SetupServices s = default_setup_services(ioc.get_executor());
  s.start_at_login = [home] {
    ensure_start_at_login(server::system::LauncherOptions{.app_path = home / "Ondrel", .home = home,
                                                    .config_home = home / ".config"});
  };
  s.register_link_handler = [home] {
    (void)server::system::ensure_link_handler(server::system::LinkHandlerOptions{
        .app_path = home / "Ondrel",
        .home = home,
        .config_home = home / ".config",
        .data_home = home / ".local/share",
        .config_dirs = std::vector<std::filesystem::path>{},
        .data_dirs = std::vector<std::filesystem::path>{}});
  };
  return s;
}

inline bool always_quit(const platform::ConfirmDialog&) { return true; }
inline bool always_cancel(const platform::ConfirmDialog&) { return false; }

}  // namespace ondrel::app::testing
