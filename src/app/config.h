#pragma once
// The application's compiled-in context: identity, content security policy, deep-link
// scheme, icons, the one permission grant and the embedded settings page. Built once at
// start-up on a thread of its own with an 8 MiB stack; nothing here is read from disk or
// changes while the program runs.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded.h"
#include "core/json.h"

namespace ondrel::app {

inline constexpr std::string_view kProductName = "Ondrel";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "com.ondrel.menubar";
inline constexpr std::string_view kPackageName = "ondrel-menu-bar";
// Development builds load the page from the Vite dev server instead of the embedded files.
inline constexpr std::string_view kDevUrl = "http://localhost:1421/";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:21212 http://127.0.0.1:21212; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:";
inline constexpr std::string_view kDeepLinkScheme = "ondrel";
// The scheme under which the settings window's page is served; never the deep-link scheme.
inline constexpr std::string_view kAssetScheme = "ondrel-app";
inline constexpr std::string_view kAssetOrigin = "ondrel-app://localhost";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::string_view kSettingsLabel = "settings";
// The settings window opens on the page's default document.
inline constexpr std::string_view kSettingsPageUrl = "ondrel-app://localhost/index.html";
inline constexpr std::string_view kShellOpenPermission = "shell:allow-open";

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr int kStartupFailureExitStatus = 101;

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
};

// One permission granted to one window.
struct PermissionGrant {
  std::string window;
  std::string permission;
  friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;
};

// Everything the shell needs to build the application.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::string dev_url;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> bundle_icons;
  WindowIcon default_window_icon;
  // Plug-in settings, as the framework's configuration JSON.
  json plugins;
  std::vector<PermissionGrant> permissions;
  std::span<const EmbeddedFile> assets;
};

// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// True for "http://" or "https://" followed by a host, an optional port and a path.
bool is_valid_dev_url(std::string_view text);

// Builds the context from the constants above. Fails only if one of them does not parse or
// the embedded window icon is not 32 x 32 RGBA; the error says which.
std::expected<AppContext, std::string> run_inner();

using ContextBuilder = std::function<std::expected<AppContext, std::string>()>;

// Runs `builder` on a dedicated thread ("ondrel-context") with an 8 MiB stack and waits for
// it. Errors: "cannot create a thread with an 8 MiB stack: <os error>" or
// "creating the compiled-in context failed: <builder's error>".
std::expected<AppContext, std::string> build_context_on_thread(const ContextBuilder& builder = run_inner);

// The start-up's form: on failure writes the error as one line to standard error and ends
// the process with exit status 101.
AppContext load_context_or_exit(const ContextBuilder& builder = run_inner);

}  // namespace ondrel::app
