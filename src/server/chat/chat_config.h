#pragma once
// The time limits of the chat routes and the hypothesis route. The defaults are the agent's
// own; tests shorten them.

#include <cstddef>
#include <cstdint>

namespace ondrel::server {

// Room of the streamed chat's two channels (tool to forwarder, forwarder to the reply body).
inline constexpr std::size_t kChatChannelCapacity = 64;

struct ChatConfig {
  // One chat turn's tool call (plain and streamed); also bounds the streamed turn's sends to
  // the client, so a client that stops reading cannot hold the turn past it.
  std::uint64_t chat_timeout_ms = 180'000;
  // One hypothesis request's tool call.
  std::uint64_t hypothesis_timeout_ms = 120'000;
};

}  // namespace ondrel::server
