#pragma once
// The time limits of the chat routes and the hypothesis route. The defaults are the agent's
// own; tests shorten them.

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace ondrel::server {

// Room of the streamed chat's channel, from the tool to the reply body, in bytes of text (each
// piece also counts what holding it costs): about one write's worth of delta lines, so that a
// tool sending many small pieces waits for the client once per write, not every few pieces.
inline constexpr std::size_t kChatChannelBytes = 64 * 1024;
inline constexpr std::size_t kChatPieceOverhead = 32;

struct ChatConfig {
  // One chat turn's tool call (plain and streamed); also the streamed turn's deadline, so a
  // client that stops reading cannot hold the turn past it.
  std::chrono::milliseconds chat_timeout{180'000};
  // A streamed turn whose client left after every piece so far had reached it: how long its
  // tool may still take to end the run, with the answer the client saw, which is then stored.
  // A further piece, or no end within this, stops the tool at once.
  std::chrono::milliseconds finish_after_departure{500};
  // One hypothesis request's tool call.
  std::chrono::milliseconds hypothesis_timeout{120'000};

  // Awaited by a streamed turn whose tool said more after its client left, before the turn
  // stops the tool; none by default. Tests hold the turn there so that the tool's own end
  // comes first.
  std::function<boost::asio::awaitable<void>()> on_more_after_departure;
};

}  // namespace ondrel::server
