/*
 * Builds the route table and answers a request from it. Each reader factory pairs the kind of
 * input with a function that parses it, and shape cuts a route's path into segments once, when the
 * route is added. For each route in turn, dispatch runs check_head, gets the body if the route
 * takes one, then calls run, which parses the input and creates the handler's awaitable. A refusal
 * at any of these steps is folded into one reason by prefer and the next route is tried. The
 * guards' verdict and the body carry over from route to route.
 */
#include "server/http/router.h"

#include <boost/beast/core/string.hpp>

#include "core/select.h"
#include "server/http/guards.h"
#include "server/http/record_reader.h"

namespace ondrel::server {
namespace {

namespace http = boost::beast::http;
using Route = RouteTable::Route;

// Moves `rest` past a segment of `n` bytes and the "/" after it.
void advance(std::string_view& rest, std::size_t n) {
  // When the segment is all of `rest` there is no "/" to skip, and substr(n + 1) would throw.
  // "jobs/7" with n = 4 leaves "7".
  rest = rest.size() == n ? std::string_view{} : rest.substr(n + 1);
}

std::string_view next_segment(std::string_view rest) { return rest.substr(0, rest.find('/')); }

// Segments are compared raw and case-sensitively; "/jobs/" still ends at "jobs".
bool match_path(const Route& route, std::string_view path, std::string_view& param) {
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  for (std::string_view literal : route.segments) {
    std::string_view segment = next_segment(rest);
    if (segment != literal) return false;
    advance(rest, segment.size());
  }
  if (route.param) {
    std::string_view segment = next_segment(rest);
    if (segment.empty()) return false;
    param = segment;
    advance(rest, segment.size());
  }
  // For "/jobs/:id", the path "/jobs/7/log" leaves "log" here and matches only where extra
  // segments are accepted; "/jobs/7/" leaves nothing and matches either way.
  return route.spec.extra == ExtraSegments::accepted || rest.empty();
}


// The steps of a route up to (not including) reading the body; none means every one passed.
std::optional<Refusal> check_head(const Route& route, const RequestContext& request,
                                  std::optional<std::optional<Refusal>>& guards, std::string_view& param) {
  if (request.method != route.spec.method) return Refusal::method_not_allowed();
  // The outer optional says whether the guards have run, the inner one whether they refused. They
  // run at the first route whose method matches, so a request whose method fits no route never
  // reaches them.
  if (!guards) guards = check_guards(*request.headers);
  // Copied, not moved: later routes return the same refusal.
  if (*guards) return **guards;
  if (!match_path(route, request.path, param)) return Refusal::not_found();
  // UnreadBody routes skip these checks, so their requests need neither a length nor a JSON type.
  if (route.input == Input::Body) {
    if (!request.content_length) return Refusal::length_required();
    if (*request.content_length > route.body_limit) return Refusal::payload_too_large();
    auto type = request.header(http::field::content_type);
    // A missing Content-Type passes; only one that is present and not JSON is refused.
    if (type && !is_json_content_type(*type)) return Refusal::unsupported_media_type();
  }
  return std::nullopt;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Walks the value once with `i` as the shared position. The type is compared only after the
// parameters have parsed, so "application/json; charset" is refused for its missing "=".
bool is_json_content_type(std::string_view value) {
  if (!is_visible_ascii(value)) return false;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < value.size() && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  skip_space();
  std::string_view type = token();
  if (type.empty() || i >= value.size() || value[i] != '/') return false;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return false;
  // Parameters must still be well formed, or the value is not a media type at all.
  for (;;) {
    skip_space();
    if (i == value.size()) break;
    if (value[i] != ';') return false;
    ++i;
    skip_space();
    // A trailing ";" with nothing after it is accepted.
    if (i == value.size()) break;
    if (token().empty() || i >= value.size() || value[i] != '=') return false;
    ++i;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. If the value ends in a backslash, `i` lands one past the size, hence the >=
        // below.
        if (value[i] == '\\') ++i;
        ++i;
      }
      if (i >= value.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
  }
  return boost::beast::iequals(type, "application") && boost::beast::iequals(subtype, "json");
}

Reader<void> no_input() {
  return {Input::None, 0, [](const RouteInput&) -> std::expected<void, Refusal> { return {}; }};
}

Reader<void> unread_body() {
  return {Input::UnreadBody, 0, [](const RouteInput&) -> std::expected<void, Refusal> { return {}; }};
}

Reader<std::string> path_param() {
  return {Input::PathParam, 0,
          [](const RouteInput& in) -> std::expected<std::string, Refusal> { return std::string(in.param); }};
}

Reader<LatestJobQuery> job_query() {
  return {Input::Query, 0, [](const RouteInput& in) -> std::expected<LatestJobQuery, Refusal> {
            auto record = read_latest_job_query(in.query);
            if (!record) return std::unexpected(Refusal::invalid_query());
            return std::move(*record);
          }};
}

Reader<json> any_json(std::uint64_t limit) {
  return {Input::Body, limit, [](const RouteInput& in) -> std::expected<json, Refusal> {
            auto value = read_json_value(in.body);
            if (!value) return std::unexpected(Refusal::deserialize_error(value.error()));
            return std::move(*value);
          }};
}

Reader<ImportBody> import_document(std::uint64_t limit) {
  return {Input::Body, limit, [](const RouteInput& in) -> std::expected<ImportBody, Refusal> {
            auto body = read_import_body(std::move(*in.body_text));
            if (!body) return std::unexpected(Refusal::deserialize_error(body.error()));
            return std::move(*body);
          }};
}

Route RouteTable::shape(const RouteSpec& spec, Input input, std::uint64_t body_limit) const {
  for (const Route& other : routes_) {
    // find stops at the first route of that name, so a second one could never be replaced.
    if (other.spec.name == spec.name) throw std::logic_error("route " + std::string(spec.name) + " twice");
  }
  Route route;
  route.spec = spec;
  route.input = input;
  route.body_limit = body_limit;
  // The segments are views into the spec's path, so that text must outlive the table.
  std::string_view rest = spec.path.starts_with('/') ? spec.path.substr(1) : spec.path;
  while (!rest.empty()) {
    std::string_view segment = next_segment(rest);
    if (segment.starts_with(':')) {
      // The parameter must be all that is left: "/jobs/:id" is fine, while "/jobs/:id/log" and
      // even "/jobs/:id/" throw.
      if (segment.size() != rest.size()) {
        throw std::logic_error("route " + std::string(spec.name) + ": a parameter ends the path");
      }
      route.param = true;
    } else {
      route.segments.push_back(segment);
    }
    advance(rest, segment.size());
  }
  if (route.param != (input == Input::PathParam)) {
    throw std::logic_error("route " + std::string(spec.name) + ": a path parameter goes with the path_param reader");
  }
  return route;
}

Route& RouteTable::find(std::string_view name) {
  for (Route& route : routes_) {
    if (route.spec.name == name) return route;
  }
  throw std::out_of_range("no route " + std::string(name));
}

Router::Router(RouteTable table) : table_(std::move(table)) {}

awaitable<ResponseOrRefusal> Router::dispatch(RequestContext& request) const {
  std::optional<Refusal> reason;
  std::optional<std::optional<Refusal>> guards;  // the same for every route: evaluated once
  std::optional<std::expected<std::string, std::string>> body;  // read at most once
  for (const Route& route : table_.routes()) {
    RouteInput input;
    if (auto refusal = check_head(route, request, guards, input.param)) {
      reason = prefer(std::move(reason), std::move(*refusal));
      continue;
    }
    input.query = request.query;
    if (route.input == Input::Body) {
      // The outcome is kept even when it is an error, so a failed read is not tried again and
      // later body routes meet the same error.
      if (!body) body = co_await request.read_body();
      if (!*body) {
        reason = prefer(std::move(reason), Refusal::body_read_error(body->error()));
        continue;
      }
      input.body = **body;
      input.body_text = &**body;
    }
    // On success this holds the handler's awaitable, which is awaited only further down, after the
    // raw body has been freed.
    RouteTable::RunResult run = route.run(input);
    if (auto* refusal = std::get_if<Refusal>(&run)) {
      reason = prefer(std::move(reason), std::move(*refusal));
      continue;
    }
    body.reset();  // the handler has its parsed copy; free the raw bytes before it runs
    auto handler = std::move(std::get<awaitable<Response>>(run));
    if (!route.spec.ends_with_client) co_return co_await std::move(handler);
    auto departure = request.until_client_gone();
    auto first = co_await core::first_of(std::move(handler), std::move(departure));
    // Index 1 means the departure finished before the handler. The empty Response only fills the
    // return type; the session checks client_gone first and writes nothing.
    if (first.index() == 1) {
      request.client_gone = true;
      co_return Response{};
    }
    co_return std::move(std::get<0>(first));
  }
  // An empty table leaves no reason, which gives not found.
  co_return reason ? std::move(*reason) : Refusal::not_found();
}

}  // namespace ondrel::server
