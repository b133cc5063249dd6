#pragma once
// The time limits of the chat routes and the hypothesis route. The defaults are the agent's
// own; tests shorten them.

#include <chrono>
#include <cstddef>

namespace ondrel::server {

// Room of the streamed chat's two channels (tool to forwarder, forwarder to the reply body).
inline constexpr std::size_t kChatChannelCapacity = 64;

struct ChatConfig {
  // One chat turn's tool call (plain and streamed); also bounds the streamed turn's sends to
  // the client, so a client that stops reading cannot hold the turn past it.
  std::chrono::milliseconds chat_timeout{180'000};
  // One hypothesis request's tool call.
  std::chrono::milliseconds hypothesis_timeout{120'000};
};

}  // namespace ondrel::server
