/*
 * Describes the tray menu and its quit dialog, and carries out the chosen item. A confirmed quit
 * normally goes through the event loop; when the loop refuses, the process is ended directly.
 */
#include "app/menu.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/stop.h"
#include "app/window.h"
#include "core/log.h"

namespace ondrel::app {

std::vector<platform::MenuItem> tray_menu_items() {
  return {{std::string(kMenuOpenId), std::string(kMenuOpenLabel)},
          {std::string(kMenuQuitId), std::string(kMenuQuitLabel)}};
}

platform::ConfirmDialog quit_dialog() {
  return {std::string(kQuitTitle), std::string(kQuitMessage), platform::DialogKind::warning,
          std::string(kQuitConfirmLabel), std::string(kQuitCancelLabel)};
}

namespace {

void quit(App& app) {
  auto& platform = app.platform();
  if (!platform.confirm(quit_dialog())) return;
  // Set before the exit is requested, so whatever reads the flag during the exit already sees a
  // confirmed quit.
  if (auto* flag = app.quit_flag()) flag->set();
  auto requested = platform.request_exit(kQuitExitStatus);
  if (requested) return;
  // The loop cannot take the request: end here, still with the status of a confirmed quit.
  core::log_error("failed to exit: " + requested.error());
  // Nothing after the loop will run, and _exit flushes no stdio buffers, so both are done here.
  platform.cleanup_before_exit();
  stop_agent();
  std::fflush(nullptr);
  ::_exit(kQuitExitStatus);
}

}  // namespace

void on_tray_menu_event(App& app, std::string_view item_id) {
  if (item_id == kMenuOpenId) {
    show_or_create_settings(app);
  } else if (item_id == kMenuQuitId) {
    quit(app);
  }
}

}  // namespace ondrel::app
