#pragma once
// The fixed table of the agent's 21 routes, tried in order. Each route checks, in this
// order: its method; the Host then the Origin guard; its path segments, parameter and (where
// it refuses them) extra segments; its query record; for a body route the Content-Length
// header and the limit (before a byte of the body is read), the Content-Type, then the body
// read and parsed into the route's record. The first route whose every step passes calls its
// handler; when none does, the refusal reasons of all routes choose the reply. Immutable once
// built; safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "server/http/handlers.h"
#include "server/http/refusal.h"
#include "server/http/request_context.h"
#include "server/http/response.h"
#include "server/http/services.h"

namespace ondrel::server {

using Outcome = std::variant<Response, Refusal>;

class Router {
 public:
  Router(Handlers handlers, Services services);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  boost::asio::awaitable<Outcome> dispatch(RequestContext& request) const;

  // What a route reads before its handler runs.
  enum class Input { None, PathParam, Query, Body, UnreadBody };

  // What a route's own reading step hands to the parse-and-call step.
  struct RouteInput {
    std::string_view param;
    std::string_view query;
    std::string_view body;
  };

  // The parse-and-call step: a refusal, or the handler's reply still to be awaited.
  using Run = std::function<std::variant<Refusal, awaitable<Response>>(const RouteInput&, const Services&)>;

  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string_view> segments;  // literal segments, compared exactly
    bool param = false;                      // one more non-empty segment, handed on raw
    bool extra_segments_accepted = true;
    Input input = Input::None;
    std::uint64_t body_limit = 0;  // Input::Body only
    Run run;
  };

 private:
  Handlers handlers_;
  Services services_;
  std::vector<Route> routes_;
};

// Whether a Content-Type value has the type and subtype application/json (any parameters,
// any letter case); a value that does not parse as a media type is not JSON.
bool is_json_content_type(std::string_view value);

}  // namespace ondrel::server
