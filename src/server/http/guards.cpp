/*
 * Decides from the Host and Origin headers alone whether a request may go on. check_guards takes
 * Host first, then Origin, and for each tests for unreadable text before repetition or a bad
 * value, so the first failure picks the refusal. A missing Host fails, while a missing Origin
 * passes.
 */
#include "server/http/guards.h"

#include <array>
#include <iterator>
#include <string>

namespace ondrel::server {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool validate_host(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view value = trim(*host);
  // A name must end there or go on with a colon, which keeps "localhost.example" out. Case counts.
  return value == "localhost" || value == "127.0.0.1" || value.starts_with("localhost:") ||
         value.starts_with("127.0.0.1:");
}

bool validate_origin(std::optional<std::string_view> origin) {
  if (!origin) return true;
  std::string_view value = *origin;
  if (value == "null") return true;
  // Each prefix runs through the port's colon, so a longer host name beginning with "localhost"
  // does not match, nor does a loopback origin without a port.
  static constexpr std::array<std::string_view, 4> loopback{"http://localhost:", "http://127.0.0.1:",
                                                            "https://localhost:", "https://127.0.0.1:"};
  for (auto prefix : loopback) {
    if (value.starts_with(prefix)) return true;
  }
  static const std::string app_prefix = std::string(kAppScheme) + "://";
  return value.starts_with(app_prefix);
}

namespace {

namespace http = boost::beast::http;

// The value of a header that appears once; none when it is missing. `repeated` tells a second
// appearance.
std::optional<std::string_view> single_value(const http::fields& headers, http::field name, bool& repeated) {
  auto [first, end] = headers.equal_range(name);
  repeated = first != end && std::next(first) != end;
  if (first == end) return std::nullopt;
  // A view into `headers`, usable only while that field stays in place.
  return std::string_view(first->value().data(), first->value().size());
}

}  // namespace

std::optional<Refusal> check_guards(const http::fields& headers) {
  bool repeated = false;
  auto host = single_value(headers, http::field::host, repeated);
  if (host && !is_visible_ascii(*host)) return Refusal::invalid_header("host");
  // `repeated` still speaks of Host here; the next single_value call overwrites it, so this test
  // must come first.
  if (repeated || !validate_host(host)) return Refusal::not_found();
  auto origin = single_value(headers, http::field::origin, repeated);
  if (origin && !is_visible_ascii(*origin)) return Refusal::invalid_header("origin");
  if (repeated || !validate_origin(origin)) return Refusal::not_found();
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    // DEL (0x7F) and bytes from 0x80 up fail, so UTF-8 beyond ASCII is refused; an empty value
    // passes.
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}

}  // namespace ondrel::server
