#pragma once
// The Host and Origin guards every route runs before it looks at the path. Together they
// admit only requests that address the server by a loopback name and come from no web page,
// a page on the loopback interface, the Figma plugin's sandboxed frame (origin "null") or the
// agent's own settings window. Pure functions; safe for concurrent use.

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "server/http/refusal.h"

namespace ondrel::server {

// The scheme of the settings window's own pages (the Origin the window's fetches carry).
inline constexpr std::string_view kAppScheme = "ondrel-app";

// The first Host value, or none. True when the request may go on.
bool validate_host(std::optional<std::string_view> host);

// The first Origin value, or none. True when the request may go on.
bool validate_origin(std::optional<std::string_view> origin);

// Both guards over a request's header fields: none when the request may go on. A Host or an
// Origin that is not text is an invalid header; a bad value, a missing Host, or more than one
// Host or Origin (HTTP allows one, and two would let a page pass the first and mean the
// second) is not this route.
std::optional<Refusal> check_guards(const boost::beast::http::fields& headers);

// Whether a header value can be read as text: visible ASCII, space and tab.
bool is_visible_ascii(std::string_view value);

}  // namespace ondrel::server
