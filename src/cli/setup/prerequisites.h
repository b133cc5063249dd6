#pragma once
// What an npm install of an AI tool needs: a Node.js (and whether it is recent enough and the
// private copy) and an npm. Nothing here fails: problems show as false flags or no version.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/node_manager/node_config.h"
#include "core/json.h"

namespace ondrel::cli::setup {

struct Prerequisites {
  std::optional<std::string> node_version;  // the status's version
  bool node_found = false;                   // a version is present, even one below the minimum
  bool node_meets_minimum = false;
  bool npm_found = false;                    // any "npm" the tool lookup reaches
  bool node_managed = false;

  bool operator==(const Prerequisites&) const = default;
};

// A fresh Node.js status (its `--version` probes awaited) and an npm lookup.
boost::asio::awaitable<Prerequisites> check_prerequisites(node_manager::NodeConfig config = {});

// The reply of GET /cli/prerequisites (keys sorted): "managedNode", "nodeInstalled",
// "nodeMeetsMinimum", "nodeVersion" (string or null), "npmInstalled".
json to_json(const Prerequisites& prerequisites);

}  // namespace ondrel::cli::setup
