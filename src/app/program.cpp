#include "app/program.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/agent.h"
#include "app/app.h"
#include "app/config.h"
#include "app/launch.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "app/stop.h"
#include "core/allocator.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "process/process.h"
#include "server/system/figma_window.h"

namespace ondrel::app {

namespace {
// How often a launch tries to hand over or take the place of agents that end under it.
constexpr int kLaunchAttempts = 3;
}  // namespace

int run(int argc, char** argv) {
  // A client that hangs up must not end the agent; children get the default back.
  process::ignore_sigpipe();
  // Before the server sizes its connection table on it.
  (void)process::raise_descriptor_limit();
  core::keep_freed_memory_for_reuse();

  // Opened before anything can go wrong, so that what standard error says is in the log too
  // (an agent started at login has no terminal); the setup step opens it again.
  open_agent_log();

  // Built on its own thread with an 8 MiB stack; a failure ends the process with 101.
  (void)app_context();

  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();

  // An agent that ends while it is handed this launch leaves its place free: the launch
  // claims it again, to become the agent or to hand over to the one that took it first.
  auto instance = SingleInstance::claim();
  for (int attempt = 1;; ++attempt) {
    if (!instance) {
      core::write_notice("Ondrel is already running but cannot be reached: " + instance.error(), core::LogLevel::Error);
      return 1;
    }
    if (instance->role() != SingleInstance::Role::secondary) break;
    auto handed = instance->hand_over(LaunchRequest{args, cwd});
    if (handed) return 0;
    if (!handed.error().agent_ended || attempt == kLaunchAttempts) {
      core::write_notice("Ondrel is already running but did not take this launch: " + handed.error().message,
                         core::LogLevel::Error);
      return 1;
    }
    instance = SingleInstance::claim();
  }

  // Lives until the process ends: nothing is stopped or joined at exit.
  auto* runtime = new core::Runtime();
  auto platform = platform::make_platform(platform::PlatformOptions{
      .bring_figma_to_front = [executor = runtime->executor()] { server::system::activate_figma_window(executor); },
      .log = [](core::LogLevel level, std::string_view line) { core::log(level, line); }});
  handle_stop_signals(runtime->executor(), *platform);
  App app(*platform);
  instance->serve(runtime->executor(), [&app](LaunchRequest launch) { on_second_launch(app, launch); });

  SetupServices services = default_setup_services(runtime->context().get_executor());
  // Without the lock another agent may be writing beside us: nothing of it is touched.
  if (instance->role() != SingleInstance::Role::primary) services.remove_leftovers = nullptr;
  int status = platform->run(agent_callbacks(app, services, args));
  // No code of the agent runs at exit: the server and running tasks end with the process,
  // once the tools and temporaries they leave behind are gone.
  stop_agent();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ondrel::app
