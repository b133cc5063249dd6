#pragma once
// Making sure a usable Node.js exists, installing the private copy under ~/.ondrel/node when
// none does: download with curl, check the archive's SHA-256, unpack with tar into a temporary
// folder beside the managed one, check what came out, move it into place, verify.
//
// Installs work on the same two folders, so every caller holds node_lock() around
// ensure_node: the POST /node/ensure route (ensure_node_reply does it) and the start-up task.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/node_manager/node_config.h"
#include "cli/node_manager/node_status.h"
#include "core/json.h"
#include "core/semaphore.h"

namespace ondrel::cli::node_manager {

// A usable Node.js, or the error text of the step that failed.
using EnsureResult = std::expected<NodeStatus, std::string>;

// The machine's Node.js when it meets the minimum, else the private copy when it does, else a
// fresh install followed by a status check. Never throws for file-system or child failures;
// they come back as error texts. The caller holds node_lock().
boost::asio::awaitable<EnsureResult> ensure_node(NodeConfig config = {});

// The install itself: removes the old private copy and any left-over temporary folder, then
// downloads, checks, unpacks and moves into place. The private copy is either the complete
// unpacked folder or absent; it is never left half-written. Called by ensure_node.
boost::asio::awaitable<std::expected<void, std::string>> download_and_install(NodeConfig config = {});

// The process-wide install lock: one permit, waiters served in the order they asked, no time
// limit. Created on first use, never destroyed.
core::FifoSemaphore node_lock();

// The reply of POST /node/ensure (keys sorted): {"status": {...}, "success": true} or
// {"error": "...", "success": false}.
json ensure_reply(const EnsureResult& result);

// The whole body of POST /node/ensure: waits for node_lock(), runs ensure_node, builds the
// reply, and only then gives the lock back.
boost::asio::awaitable<json> ensure_node_reply(NodeConfig config = {});

}  // namespace ondrel::cli::node_manager
