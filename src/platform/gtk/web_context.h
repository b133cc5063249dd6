#pragma once
// The WebKit context the windows share: ephemeral, so the pages keep nothing on disk (no
// cookies, caches or storage outlive the agent), with each window's own scheme registered
// the first time a window names it. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ondrel::platform::gtk {

class WebContext {
 public:
  using PageServer = std::function<std::optional<PageResponse>(std::string_view url)>;

  WebContext() = default;
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  // Created on first use.
  WebKitWebContext* get();

  // Requests under `scheme` go to `serve` from now on (a later server of the same scheme
  // replaces the earlier one). The scheme is secure, so its pages are secure contexts, and
  // CORS-enabled, so their fetches carry the Origin "<scheme>://<host>".
  void serve_scheme(const std::string& scheme, PageServer serve);

 private:
  static void serve_request(WebKitURISchemeRequest* request, gpointer data);

  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<PageServer>, std::less<>> servers_;
};

}  // namespace ondrel::platform::gtk
