#pragma once
// What an analysis run may be told from outside: the tool's time limit and where adapters
// come from. The defaults are the agent's own; tests shorten the limit or hand in adapters.

#include <chrono>
#include <functional>
#include <string_view>

#include "cli/registry.h"

namespace ondrel::server {

// Every tool call of an analysis ends after this long.
inline constexpr std::chrono::milliseconds kAnalysisTimeout{300'000};

struct PipelineConfig {
  std::chrono::milliseconds tool_timeout = kAnalysisTimeout;
  // The adapter for a tool id; the default is the registry's cli::make_adapter.
  std::function<cli::AdapterResult(std::string_view)> adapter_source;
};

}  // namespace ondrel::server
