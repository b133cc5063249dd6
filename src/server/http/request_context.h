#pragma once
// One request as the route table sees it: the parsed head, and the body, read at most once
// and only when a route asks for it (so a refused request never has its body read).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace ondrel::server {

class RequestContext {
 public:
  virtual ~RequestContext() = default;

  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string_view path;                   // raw, percent escapes kept
  std::string_view query;                  // after "?", empty when none
  const boost::beast::http::fields* headers = nullptr;
  std::optional<std::uint64_t> content_length;  // none: no Content-Length header (e.g. chunked)

  // The whole body (honouring Expect: 100-continue). Called at most once per request by
  // the router; the error is the reason text of "Request body read error: …".
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_body() = 0;

  // Completes when the client has closed or reset the connection; called only once the body
  // has been read. Default: never. Cancellable.
  virtual boost::asio::awaitable<void> until_client_gone();

  // Set by the router when it dropped the request because the client had gone: there is
  // nobody to answer.
  bool client_gone = false;

  // The first value of a header, or none.
  std::optional<std::string_view> header(boost::beast::http::field name) const;
};

// Splits a request target into path and query (a fragment is dropped; an absolute-form
// target keeps only its path).
void split_target(std::string_view target, std::string_view& path, std::string_view& query);

}  // namespace ondrel::server
