#pragma once
// The bounded channels through which a streaming tool run hands its text to the consumer
// (capacity chosen by the caller).
//
// TextSender carries texts: pieces of a chat answer, or a whole answer sent once.
// GrowthSender carries the answer so far as it grows, each message telling only what changed
// since the message before it; the receiver rebuilds the whole text with apply_growth, so
// every message costs what grew, not the whole text again.

#include <cstddef>
#include <string>

#include "core/channel.h"

namespace ondrel::cli {

using TextSender = core::Sender<std::string>;
using TextReceiver = core::Receiver<std::string>;

// The answer so far: the first `kept` bytes of the text rebuilt from the messages before,
// followed by `added`. A plain growth keeps all of it; a tool that rewrote its answer keeps
// less (0: `added` is the whole text).
struct TextGrowth {
  std::size_t kept = 0;
  std::string added;
  friend bool operator==(const TextGrowth&, const TextGrowth&) = default;
};

using GrowthSender = core::Sender<TextGrowth>;
using GrowthReceiver = core::Receiver<TextGrowth>;

// Applies one message to the text rebuilt so far. A `kept` beyond the text keeps all of it.
inline void apply_growth(std::string& text, TextGrowth growth) {
  if (growth.kept < text.size()) text.resize(growth.kept);
  if (text.empty()) {
    text = std::move(growth.added);
  } else {
    text += growth.added;
  }
}

}  // namespace ondrel::cli
