#pragma once
// The application's compiled-in context: the content security policy of its pages, the
// scheme they are served under, the settings window's label and page, and what the build
// embeds (the page's files and the decoded window icon). Built once at start-up on a thread
// of its own with an 8 MiB stack; nothing here is read from disk or changes while the
// program runs.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/embedded.h"
#include "platform/platform.h"

namespace ondrel::app {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:21212 http://127.0.0.1:21212; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:";
// The scheme under which the settings window's page is served; never the deep-link scheme.
inline constexpr std::string_view kAssetScheme = "ondrel-app";
inline constexpr std::string_view kAssetOrigin = "ondrel-app://localhost";
inline constexpr std::string_view kSettingsLabel = "settings";
// The settings window opens on the page's default document.
inline constexpr std::string_view kSettingsPageUrl = "ondrel-app://localhost/index.html";

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
// A start that fails before the loop runs ends as a failed setup step does.
inline constexpr int kStartupFailureExitStatus = platform::kSetupFailureStatus;

// What the shell takes from the build.
struct AppContext {
  // The 32 x 32 window icon, decoded.
  WindowIcon window_icon;
  // The settings page's files, sorted by key.
  std::span<const EmbeddedFile> assets;
};

// Builds the context from the embedded tables. Error: the window icon is not 32 x 32 RGBA.
std::expected<AppContext, std::string> run_inner();

using ContextBuilder = std::function<std::expected<AppContext, std::string>()>;

// Runs `builder` on a dedicated thread ("ondrel-context") with an 8 MiB stack and waits for
// it. Errors: "cannot create a thread with an 8 MiB stack: <os error>" or
// "creating the compiled-in context failed: <builder's error>".
std::expected<AppContext, std::string> build_context_on_thread(const ContextBuilder& builder = run_inner);

// The start-up's form: on failure writes the error as one line to standard error and ends
// the process with exit status 101.
AppContext load_context_or_exit(const ContextBuilder& builder = run_inner);

// The process's context: loaded (load_context_or_exit) on the first call, which the start-up
// makes before anything else. Any thread.
const AppContext& app_context();

}  // namespace ondrel::app
