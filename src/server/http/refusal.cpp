/*
 * Compares two refusals at a time, so that folding it over the routes leaves one reason.
 */
#include "server/http/refusal.h"

namespace ondrel::server {

Refusal prefer(std::optional<Refusal> earlier, Refusal later) {
  using boost::beast::http::status;
  if (!earlier) return later;
  if (later.status == status::not_found) return std::move(*earlier);
  if (earlier->status == status::not_found) return later;
  if (later.status == status::method_not_allowed) return std::move(*earlier);
  if (earlier->status == status::method_not_allowed) return later;
  // Neither is 404 or 405 by now: 400 then 415 gives 415.
  if (static_cast<int>(earlier->status) < static_cast<int>(later.status)) return later;
  return std::move(*earlier);
}

}  // namespace ondrel::server
