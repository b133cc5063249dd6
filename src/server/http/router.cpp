#include "server/http/router.h"

#include <boost/beast/core/string.hpp>

#include "core/json_reader.h"
#include "core/select.h"
#include "server/http/guards.h"

namespace ondrel::server {
namespace {

namespace http = boost::beast::http;
using Route = Router::Route;
using RouteInput = Router::RouteInput;
using RunResult = std::variant<Refusal, awaitable<Response>>;

Router::Run simple(const SimpleHandler& slot) {
  return [&slot](const RouteInput&, const Services& s) -> RunResult { return slot(s); };
}

Router::Run path_param(const Handler<std::string>& slot) {
  return [&slot](const RouteInput& in, const Services& s) -> RunResult { return slot(std::string(in.param), s); };
}

Router::Run query(const Handler<LatestJobQuery>& slot) {
  return [&slot](const RouteInput& in, const Services& s) -> RunResult {
    auto record = read_latest_job_query(in.query);
    if (!record) return Refusal::invalid_query();
    return slot(std::move(*record), s);
  };
}

Router::Run any_json(const Handler<json>& slot) {
  return [&slot](const RouteInput& in, const Services& s) -> RunResult {
    auto value = core::read_json_value(in.body);
    if (!value) return Refusal::deserialize_error(value.error());
    return slot(std::move(*value), s);
  };
}

// The import keeps the body's text itself: it is checked and its shape read in one pass,
// with no document built.
Router::Run import_body(const Handler<ImportBody>& slot) {
  return [&slot](const RouteInput& in, const Services& s) -> RunResult {
    auto body = read_import_body(std::move(*in.body_text));
    if (!body) return Refusal::deserialize_error(body.error());
    return slot(std::move(*body), s);
  };
}

template <typename T>
Router::Run record(const Handler<T>& slot) {
  return [&slot](const RouteInput& in, const Services& s) -> RunResult {
    auto value = read_request<T>(in.body);
    if (!value) return Refusal::deserialize_error(value.error());
    return slot(std::move(*value), s);
  };
}

// Moves `rest` past a segment of `n` bytes and the "/" after it.
void advance(std::string_view& rest, std::size_t n) {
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
  return route.extra_segments_accepted || rest.empty();
}


// The steps of a route up to (not including) reading the body; none means every one passed.
std::optional<Refusal> check_head(const Route& route, const RequestContext& request,
                                  std::optional<std::optional<Refusal>>& guards, std::string_view& param) {
  if (request.method != route.method) return Refusal::method_not_allowed();
  if (!guards) guards = check_guards(*request.headers);
  if (*guards) return **guards;
  if (!match_path(route, request.path, param)) return Refusal::not_found();
  if (route.input == Router::Input::Body) {
    if (!request.content_length) return Refusal::length_required();
    if (*request.content_length > route.body_limit) return Refusal::payload_too_large();
    auto type = request.header(http::field::content_type);
    if (type && !is_json_content_type(*type)) return Refusal::unsupported_media_type();
  }
  return std::nullopt;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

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
    if (i == value.size()) break;
    if (token().empty() || i >= value.size() || value[i] != '=') return false;
    ++i;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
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

Router::Router(Handlers handlers, Services services)
    : handlers_(std::move(handlers)), services_(std::move(services)) {
  using http::verb;
  const auto& h = handlers_;
  auto add = [this](verb method, std::vector<std::string_view> segments, bool param, bool extra_accepted, Input input,
                    std::uint64_t limit, Run run) {
    routes_.push_back(Route{method, std::move(segments), param, extra_accepted, input, limit, std::move(run)});
  };
  constexpr bool accepted = true, refused = false;
  // Match order matters: /jobs/latest before /jobs/:id.
  add(verb::get, {"health"}, false, accepted, Input::None, 0, simple(h.health));
  add(verb::post, {"import"}, false, accepted, Input::Body, 10485760, import_body(h.import));
  add(verb::post, {"analyze"}, false, accepted, Input::Body, 1048576, record(h.analyze));
  add(verb::get, {"jobs"}, false, refused, Input::Query, 0, query(h.list_jobs));
  add(verb::get, {"jobs", "latest"}, false, accepted, Input::Query, 0, query(h.get_latest_job));
  add(verb::get, {"jobs"}, true, accepted, Input::PathParam, 0, path_param(h.get_job));
  add(verb::get, {"results"}, true, accepted, Input::PathParam, 0, path_param(h.get_job));
  add(verb::post, {"chat", "stream"}, false, refused, Input::Body, 1048576, record(h.chat_stream));
  add(verb::post, {"chat"}, false, refused, Input::Body, 1048576, record(h.chat));
  routes_.back().ends_with_client = true;
  add(verb::post, {"generate-hypotheses"}, false, refused, Input::Body, 262144, any_json(h.generate_hypotheses));
  routes_.back().ends_with_client = true;
  add(verb::get, {"cli", "prerequisites"}, false, accepted, Input::None, 0, simple(h.prerequisites));
  add(verb::post, {"cli", "install"}, false, accepted, Input::Body, 65536, record(h.cli_install));
  add(verb::post, {"cli", "login"}, false, accepted, Input::Body, 65536, record(h.cli_login));
  add(verb::get, {"cli", "setup"}, true, accepted, Input::PathParam, 0, path_param(h.cli_setup_status));
  add(verb::get, {"settings"}, false, accepted, Input::None, 0, simple(h.get_settings));
  add(verb::post, {"settings"}, false, accepted, Input::Body, 65536, record(h.post_settings));
  add(verb::post, {"cli", "logout"}, false, accepted, Input::Body, 65536, record(h.cli_logout));
  add(verb::get, {"node", "status"}, false, accepted, Input::None, 0, simple(h.node_status));
  add(verb::post, {"node", "ensure"}, false, accepted, Input::UnreadBody, 0, simple(h.node_ensure));
  add(verb::get, {"autostart"}, false, accepted, Input::None, 0, simple(h.get_autostart));
  add(verb::post, {"autostart"}, false, accepted, Input::Body, 1024, any_json(h.post_autostart));
}

awaitable<Outcome> Router::dispatch(RequestContext& request) const {
  std::optional<Refusal> reason;
  std::optional<std::optional<Refusal>> guards;  // the same for every route: evaluated once
  std::optional<std::expected<std::string, std::string>> body;  // read at most once
  for (const Route& route : routes_) {
    RouteInput input;
    if (auto refusal = check_head(route, request, guards, input.param)) {
      reason = prefer(std::move(reason), std::move(*refusal));
      continue;
    }
    input.query = request.query;
    if (route.input == Input::Body) {
      if (!body) body = co_await request.read_body();
      if (!*body) {
        reason = prefer(std::move(reason), Refusal::body_read_error(body->error()));
        continue;
      }
      input.body = **body;
      input.body_text = &**body;
    }
    RunResult run = route.run(input, services_);
    if (auto* refusal = std::get_if<Refusal>(&run)) {
      reason = prefer(std::move(reason), std::move(*refusal));
      continue;
    }
    body.reset();  // the handler has its parsed copy; free the raw bytes before it runs
    auto handler = std::move(std::get<awaitable<Response>>(run));
    if (!route.ends_with_client) co_return co_await std::move(handler);
    auto departure = request.until_client_gone();
    auto first = co_await core::first_of(std::move(handler), std::move(departure));
    if (first.index() == 1) {
      request.client_gone = true;
      co_return Response{};
    }
    co_return std::move(std::get<0>(first));
  }
  co_return reason ? std::move(*reason) : Refusal::not_found();
}

}  // namespace ondrel::server
