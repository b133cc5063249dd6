#pragma once
// A route table, tried in order, and its dispatch. Every route checks, in this order: its
// method; the Host then the Origin guard (the same for every route); its path segments,
// parameter and (where it refuses them) extra segments; its query record; for a body route the
// Content-Length header and the limit (before a byte of the body is read), the Content-Type,
// then the body read and parsed into the route's record. The first route whose every step
// passes calls its handler; when none does, the refusal reasons of all routes choose the reply.
// A handler never refuses a request. Immutable once the router is built; safe for concurrent
// use.
//
// Threading: a handler runs on its connection's session thread (SessionThreads), and so do the
// tasks it starts there; requests of different connections run concurrently. A handler must
// not block: the other connections of its thread would wait.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "core/json.h"
#include "server/http/import_reader.h"
#include "server/http/records.h"
#include "server/http/refusal.h"
#include "server/http/request_context.h"
#include "server/http/response.h"

namespace ondrel::server {

using ResponseOrRefusal = std::variant<Response, Refusal>;

// What a route reads before its handler runs.
enum class Input { None, PathParam, Query, Body, UnreadBody };

// What the request hands to a route's reader.
struct RouteInput {
  std::string_view param;
  std::string_view query;
  std::string_view body;
  // The body's own bytes, for a reader that keeps them (moved from once it passed).
  std::string* body_text = nullptr;
};

// Reads a route's input into the value its handler takes (void: the handler takes none), or
// refuses. `body_limit` is for Input::Body only.
template <typename T>
struct Reader {
  Input input = Input::None;
  std::uint64_t body_limit = 0;
  std::function<std::expected<T, Refusal>(const RouteInput&)> read;
};

Reader<void> no_input();
// A POST whose body is never read, whatever its length.
Reader<void> unread_body();
// The path's one parameter segment, raw (the path names it ":id").
Reader<std::string> path_param();
Reader<LatestJobQuery> job_query();
// Any JSON value.
Reader<json> any_json(std::uint64_t limit);
// The design document: checked and its shape read in one pass, its text kept with no
// document built.
Reader<ImportBody> import_document(std::uint64_t limit);
// One of the request records (records.h).
template <typename T>
Reader<T> json_record(std::uint64_t limit) {
  return {Input::Body, limit, [](const RouteInput& in) -> std::expected<T, Refusal> {
            auto value = read_request<T>(in.body);
            if (!value) return std::unexpected(Refusal::deserialize_error(value.error()));
            return std::move(*value);
          }};
}

// A handler: from its route's input (none for void) to the reply.
template <typename T>
struct HandlerOf {
  using type = std::function<awaitable<Response>(T)>;
};
template <>
struct HandlerOf<void> {
  using type = std::function<awaitable<Response>()>;
};
template <typename T>
using Handler = typename HandlerOf<T>::type;

enum class ExtraSegments { accepted, refused };

// The named columns of a route besides its reader and handler.
struct RouteSpec {
  std::string_view name;  // unique in its table
  boost::beast::http::verb method;
  // A literal: "/" and segments compared exactly and case-sensitively; one last segment
  // ":name" is the parameter (a non-empty segment, handed on raw).
  std::string_view path;
  ExtraSegments extra = ExtraSegments::accepted;
  // The handler waits on a tool for its answer: when the client goes meanwhile, the handler
  // is dropped (its tool killed, what it holds let go) and nothing is answered.
  bool ends_with_client = false;
};

class RouteTable {
 public:
  // The parse-and-call step: a refusal, or the handler's reply still to be awaited.
  using RunResult = std::variant<Refusal, awaitable<Response>>;
  using Run = std::function<RunResult(const RouteInput&)>;

  struct Route {
    RouteSpec spec;
    std::vector<std::string_view> segments;  // the literal segments of spec.path
    bool param = false;
    Input input = Input::None;
    std::uint64_t body_limit = 0;
    std::any reader;  // the Reader<T>, to bind another handler to
    Run run;
  };

  // Appends a route under a name not yet in the table; a path with a parameter takes the
  // path_param reader and only it.
  template <typename T>
  void add(RouteSpec spec, Reader<T> reader, std::type_identity_t<Handler<T>> handler) {
    Route route = shape(spec, reader.input, reader.body_limit);
    route.run = bind(reader, std::move(handler));
    route.reader = std::move(reader);
    routes_.push_back(std::move(route));
  }

  // Gives the route `name` another handler (tests); throws when there is no such route or its
  // reader reads something else.
  template <typename T>
  void replace(std::string_view name, std::type_identity_t<Handler<T>> handler) {
    Route& route = find(name);
    route.run = bind(std::any_cast<const Reader<T>&>(route.reader), std::move(handler));
  }

  const std::vector<Route>& routes() const { return routes_; }

 private:
  Route shape(const RouteSpec& spec, Input input, std::uint64_t body_limit) const;
  Route& find(std::string_view name);

  template <typename T>
  static Run bind(const Reader<T>& reader, Handler<T> handler) {
    return [read = reader.read, handler = std::move(handler)](const RouteInput& in) -> RunResult {
      auto value = read(in);
      if (!value) return std::move(value.error());
      if constexpr (std::is_void_v<T>) {
        return handler();
      } else {
        return handler(std::move(*value));
      }
    };
  }

  std::vector<Route> routes_;
};

class Router {
 public:
  explicit Router(RouteTable table);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  boost::asio::awaitable<ResponseOrRefusal> dispatch(RequestContext& request) const;

 private:
  RouteTable table_;
};

// Whether a Content-Type value has the type and subtype application/json (any parameters,
// any letter case); a value that does not parse as a media type is not JSON.
bool is_json_content_type(std::string_view value);

}  // namespace ondrel::server
