#pragma once
// One client connection, owned by one coroutine for its whole life: it reads requests one
// after another (keep-alive, pipelining), answers preflights itself, hands every other
// request to the route table and writes the reply. Every wait has a limit (ServerConfig);
// an unread body is drained to keep the connection or the connection is closed after the
// reply, so the next request never starts inside an old body.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/http/connection_table.h"
#include "server/http/router.h"
#include "server/http/server_config.h"

namespace ondrel::server {

// `slot` (none: unbounded) is the connection's place in the listener's table; while the
// session waits for a request head there, the table may close the connection.
boost::asio::awaitable<void> run_session(boost::beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                         std::shared_ptr<const ServerConfig> config,
                                         std::unique_ptr<ConnectionSlot> slot = nullptr);

}  // namespace ondrel::server
