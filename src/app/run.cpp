#include "app/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/deep_link.h"
#include "app/launch.h"
#include "app/runtime_standin.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/window.h"
#include "platform/platform.h"

namespace ondrel::app {

int run(int argc, char** argv) {
  // A client that hangs up must not end the agent; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();

  auto instance = SingleInstance::claim();
  if (!instance) {
    std::fprintf(stderr, "Ondrel is already running but cannot be reached: %s\n", instance.error().c_str());
    return 1;
  }
  if (instance->role() == SingleInstance::Role::secondary) {
    auto handed = instance->hand_over(LaunchRequest{args, cwd});
    if (!handed) {
      std::fprintf(stderr, "Ondrel is already running but did not take this launch: %s\n", handed.error().c_str());
      return 1;
    }
    return 0;
  }

  auto platform = platform::make_platform();
  // Lives until the process ends: nothing is stopped or joined at exit.
  auto* runtime = new RuntimeStandIn();
  App app(*platform);
  instance->serve(runtime->executor(), [&app](LaunchRequest launch) { on_second_launch(app, launch); });

  SetupServices services = default_setup_services(runtime->executor());
  platform::AppCallbacks callbacks;
  callbacks.on_ready = [&]() -> std::expected<void, std::string> {
    auto ready = run_setup(app, services);
    // Started with a link (the agent was not running): the link is handled once it listens.
    if (auto urls = deep_link_urls(args); ready && !urls.empty()) app.emit_deep_link(urls);
    return ready;
  };
  callbacks.on_window_event = [&app](const platform::WindowEvent& e) { return on_window_event(app, e); };
  callbacks.on_reopen = [&app](bool visible) { on_reopen(app, visible); };
  callbacks.on_open_urls = [&app](const std::vector<std::string>& urls) { app.emit_deep_link(urls); };

  int status = platform->run(std::move(callbacks));
  // No code of the agent runs at exit: the server and running tasks end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ondrel::app
