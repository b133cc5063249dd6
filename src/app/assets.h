#pragma once
// Serving the settings window's page under the scheme "ondrel-app://localhost/", and the
// window's rule for links and navigation. Pure functions: the settings window hands them to
// the platform as its page server and navigation policy, and the platform only moves bytes
// to the web view.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/embedded.h"
#include "platform/platform.h"

namespace ondrel::app {

// The value of the page's style element nonce attribute in the built file; replaced by a
// fresh nonce in every response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ONDREL_STYLE_NONCE__";

// One reply of the scheme handler.
struct AssetResponse {
  std::string key;        // the embedded file served, e.g. "/index.html"
  std::string mime_type;  // e.g. "text/html"
  std::string body;
  // Set for HTML pages only: the policy with this response's nonce; send it as the
  // Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

// The table key a request addresses: the path of "ondrel-app://localhost/<path>?query#frag"
// (or of a bare "/path"), percent-decoded, with a leading "/". Query and fragment are dropped.
std::string asset_key_from_uri(std::string_view uri);

// Finds the file for `key`: the key itself, then the key with ".html" appended, then
// "/index.html". Nothing only when the table holds none of them.
const EmbeddedFile* resolve_asset(std::span<const EmbeddedFile> table, std::string_view key);

// MIME type by file extension (case-insensitive); "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

// The compiled-in policy with "'nonce-<nonce>'" added to its style-src directive.
std::string content_security_policy_with_nonce(std::string_view nonce);

// A fresh nonce: 16 random bytes in base64.
std::string new_style_nonce();

// The reply for `uri`, with `nonce` filled into an HTML page and its policy. Nothing when
// the table holds no page to fall back on.
std::optional<AssetResponse> serve_asset(std::span<const EmbeddedFile> table, std::string_view uri,
                                         std::string_view nonce);

// The settings window's page server: for the window's own pages (is_own_page) the reply
// from the compiled-in context's files with a fresh nonce per call; nothing otherwise.
std::optional<platform::PageResponse> serve_settings_page(std::string_view uri);

// Links the window may hand to the default browser: "http://", "https://", "mailto:" or
// "tel:" (scheme case-insensitive) followed by something, with no white space or control
// characters anywhere.
bool is_openable_link(std::string_view url);

// True for the window's own pages, "ondrel-app://localhost" and anything below it.
bool is_own_page(std::string_view url);

using platform::NavigationDecision;
using platform::NavigationKind;

// The window's rule: new windows for openable links go to the default browser, every other
// new window is refused; the main frame and sub-frames stay on the window's own pages
// (sub-frames may also be "about:blank").
NavigationDecision decide_navigation(std::string_view url, NavigationKind kind);

}  // namespace ondrel::app
