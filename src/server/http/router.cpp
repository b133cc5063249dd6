#include "server/http/router.h"

#include "server/http/guards.h"
#include "server/http/json_reader.h"

namespace ondrel::server {
namespace {

namespace http = boost::beast::http;
using Route = Router::Route;
using RouteInput = Router::RouteInput;
using RunResult = std::variant<Refusal, awaitable<Response>>;

awaitable<Response> ready(Response response) { co_return response; }

RunResult call_simple(const SimpleHandler& slot, const Services& services, std::string_view name) {
  if (!slot) return ready(not_available_response(name));
  return slot(services);
}

template <typename T>
RunResult call(const Handler<T>& slot, T input, const Services& services, std::string_view name) {
  if (!slot) return ready(not_available_response(name));
  return slot(std::move(input), services);
}

Router::Run simple(const SimpleHandler& slot, std::string_view name) {
  return [&slot, name](const RouteInput&, const Services& s) { return call_simple(slot, s, name); };
}

Router::Run path_param(const Handler<std::string>& slot, std::string_view name) {
  return [&slot, name](const RouteInput& in, const Services& s) {
    return call(slot, std::string(in.param), s, name);
  };
}

Router::Run query(const Handler<LatestJobQuery>& slot, std::string_view name) {
  return [&slot, name](const RouteInput& in, const Services& s) -> RunResult {
    auto record = read_latest_job_query(in.query);
    if (!record) return Refusal::invalid_query();
    return call(slot, std::move(*record), s, name);
  };
}

Router::Run any_json(const Handler<json>& slot, std::string_view name) {
  return [&slot, name](const RouteInput& in, const Services& s) -> RunResult {
    auto value = read_json_value(in.body);
    if (!value) return Refusal::deserialize_error(value.error());
    return call(slot, std::move(*value), s, name);
  };
}

template <typename T>
Router::Run record(const Handler<T>& slot, std::string_view name) {
  return [&slot, name](const RouteInput& in, const Services& s) -> RunResult {
    auto value = read_request<T>(in.body);
    if (!value) return Refusal::deserialize_error(value.error());
    return call(slot, std::move(*value), s, name);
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

std::optional<Refusal> check_guards(const RequestContext& request) {
  auto host = request.header(http::field::host);
  if (host && !is_visible_ascii(*host)) return Refusal::invalid_header("host");
  if (!validate_host(host)) return Refusal::not_found();
  auto origin = request.header(http::field::origin);
  if (origin && !is_visible_ascii(*origin)) return Refusal::invalid_header("origin");
  if (!validate_origin(origin)) return Refusal::not_found();
  return std::nullopt;
}

// The steps of a route up to (not including) reading the body; none means every one passed.
std::optional<Refusal> check_head(const Route& route, const RequestContext& request,
                                  std::optional<std::optional<Refusal>>& guards, std::string_view& param) {
  if (request.method != route.method) return Refusal::method_not_allowed();
  if (!guards) guards = check_guards(request);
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

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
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
  return equals_lower(type, "application") && equals_lower(subtype, "json");
}

Router::Router(Handlers handlers, Services services)
    : handlers_(std::move(handlers)), services_(std::move(services)) {
  using http::verb;
  const auto& h = handlers_;
  auto add = [this](verb method, std::vector<std::string_view> segments, bool param, bool extra_accepted, Input input,
                    std::uint64_t limit, std::string_view name, Run run) {
    routes_.push_back(Route{method, std::move(segments), param, extra_accepted, input, limit, name, std::move(run)});
  };
  constexpr bool accepted = true, refused = false;
  // Match order matters: /jobs/latest before /jobs/:id.
  add(verb::get, {"health"}, false, accepted, Input::None, 0, "GET /health", simple(h.health, "GET /health"));
  add(verb::post, {"import"}, false, accepted, Input::Body, 10485760, "POST /import",
      any_json(h.import, "POST /import"));
  add(verb::post, {"analyze"}, false, accepted, Input::Body, 1048576, "POST /analyze",
      record(h.analyze, "POST /analyze"));
  add(verb::get, {"jobs"}, false, refused, Input::Query, 0, "GET /jobs", query(h.list_jobs, "GET /jobs"));
  add(verb::get, {"jobs", "latest"}, false, accepted, Input::Query, 0, "GET /jobs/latest",
      query(h.get_latest_job, "GET /jobs/latest"));
  add(verb::get, {"jobs"}, true, accepted, Input::PathParam, 0, "GET /jobs/:id", path_param(h.get_job, "GET /jobs/:id"));
  add(verb::get, {"results"}, true, accepted, Input::PathParam, 0, "GET /results/:id",
      path_param(h.get_job, "GET /results/:id"));
  add(verb::post, {"chat", "stream"}, false, refused, Input::Body, 1048576, "POST /chat/stream",
      record(h.chat_stream, "POST /chat/stream"));
  add(verb::post, {"chat"}, false, refused, Input::Body, 1048576, "POST /chat", record(h.chat, "POST /chat"));
  add(verb::post, {"generate-hypotheses"}, false, refused, Input::Body, 262144, "POST /generate-hypotheses",
      any_json(h.generate_hypotheses, "POST /generate-hypotheses"));
  add(verb::get, {"cli", "prerequisites"}, false, accepted, Input::None, 0, "GET /cli/prerequisites",
      simple(h.prerequisites, "GET /cli/prerequisites"));
  add(verb::post, {"cli", "install"}, false, accepted, Input::Body, 65536, "POST /cli/install",
      record(h.cli_install, "POST /cli/install"));
  add(verb::post, {"cli", "login"}, false, accepted, Input::Body, 65536, "POST /cli/login",
      record(h.cli_login, "POST /cli/login"));
  add(verb::get, {"cli", "setup"}, true, accepted, Input::PathParam, 0, "GET /cli/setup/:id",
      path_param(h.cli_setup_status, "GET /cli/setup/:id"));
  add(verb::get, {"settings"}, false, accepted, Input::None, 0, "GET /settings",
      simple(h.get_settings, "GET /settings"));
  add(verb::post, {"settings"}, false, accepted, Input::Body, 65536, "POST /settings",
      record(h.post_settings, "POST /settings"));
  add(verb::post, {"cli", "logout"}, false, accepted, Input::Body, 65536, "POST /cli/logout",
      record(h.cli_logout, "POST /cli/logout"));
  add(verb::get, {"node", "status"}, false, accepted, Input::None, 0, "GET /node/status",
      simple(h.node_status, "GET /node/status"));
  add(verb::post, {"node", "ensure"}, false, accepted, Input::UnreadBody, 0, "POST /node/ensure",
      simple(h.node_ensure, "POST /node/ensure"));
  add(verb::get, {"autostart"}, false, accepted, Input::None, 0, "GET /autostart",
      simple(h.get_autostart, "GET /autostart"));
  add(verb::post, {"autostart"}, false, accepted, Input::Body, 1024, "POST /autostart",
      any_json(h.post_autostart, "POST /autostart"));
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
    }
    RunResult run = route.run(input, services_);
    if (auto* refusal = std::get_if<Refusal>(&run)) {
      reason = prefer(std::move(reason), std::move(*refusal));
      continue;
    }
    body.reset();  // the handler has its parsed copy; free the raw bytes before it runs
    Response response = co_await std::move(std::get<awaitable<Response>>(run));
    co_return response;
  }
  co_return reason ? std::move(*reason) : Refusal::not_found();
}

}  // namespace ondrel::server
