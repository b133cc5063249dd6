/*
 * Judges a CORS preflight by its requested method first, then by each name in the comma-separated
 * header list, stopping at the first failure. The verdict carries either permission or the
 * complete refusal text.
 */
#include "server/http/cors.h"

#include "server/http/guards.h"

namespace ondrel::server {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_content_type_name(std::string_view name) {
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  static constexpr std::string_view expected = "content-type";
  if (name.size() != expected.size()) return false;
  // Header names ignore case, so A to Z are folded before comparing: "Content-Type" matches.
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

PreflightVerdict forbidden(std::string_view what) {
  return {false, "CORS request forbidden: " + std::string(what)};
}

}  // namespace

PreflightVerdict check_preflight(std::optional<std::string_view> request_method,
                                 std::optional<std::string_view> request_headers) {
  // The method is required and compared with case: "get" is refused, as is a preflight that names
  // none.
  if (!request_method || (*request_method != "GET" && *request_method != "POST" && *request_method != "OPTIONS")) {
    return forbidden("request-method not allowed");
  }
  if (request_headers) {
    if (!is_visible_ascii(*request_headers)) return forbidden("header not allowed");
    std::string_view rest = *request_headers;
    for (;;) {
      auto comma = rest.find(',');
      // An empty piece is no name, so an empty list or "content-type," is refused. With no comma
      // left, npos makes substr take the whole remainder.
      if (!is_content_type_name(rest.substr(0, comma))) return forbidden("header not allowed");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {true, {}};
}

}  // namespace ondrel::server
