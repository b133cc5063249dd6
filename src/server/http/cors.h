#pragma once
// The cross-origin layer's rules. Any origin is allowed; the allowed methods are GET, POST
// and OPTIONS and the one allowed request header is Content-Type; no credentials, no
// exposed headers, no preflight cache time. A preflight (OPTIONS with an Origin header) is
// answered here, before any guard or route sees it.

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::server {

inline constexpr std::string_view kCorsAllowMethods = "GET, POST, OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "content-type";

// The preflight's verdict: allowed (200), or the 403 text.
struct PreflightVerdict {
  bool allowed = false;
  std::string forbidden_text;  // "CORS request forbidden: …" when not allowed
};

// From the Access-Control-Request-Method and Access-Control-Request-Headers values.
PreflightVerdict check_preflight(std::optional<std::string_view> request_method,
                                 std::optional<std::string_view> request_headers);

}  // namespace ondrel::server
