/*
 * Looks up request headers and cuts a request target into path and query. split_target copies
 * nothing: both results are views into the target or, for a bare host, the literal "/".
 */
#include "server/http/request_context.h"

#include "core/select.h"

namespace ondrel::server {

boost::asio::awaitable<void> RequestContext::until_client_gone() { co_await core::sleep_until(core::Deadline::max()); }

std::optional<std::string_view> RequestContext::header(boost::beast::http::field name) const {
  auto it = headers->find(name);
  if (it == headers->end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

void split_target(std::string_view target, std::string_view& path, std::string_view& query) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Absolute form ("http://host:port/path"): only the path counts.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    auto slash = target.find('/', scheme + 3);
    auto mark = target.find('?', scheme + 3);
    if (slash == std::string_view::npos || (mark != std::string_view::npos && mark < slash)) {
      target = mark == std::string_view::npos ? std::string_view("/") : target.substr(mark);
      path = "/";
      query = mark == std::string_view::npos ? std::string_view{} : target.substr(1);
      return;
    }
    target = target.substr(slash);
  }
  auto mark = target.find('?');
  path = target.substr(0, mark);
  query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

}  // namespace ondrel::server
