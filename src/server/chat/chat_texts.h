#pragma once
// The fixed texts of a chat turn, of the streamed chat's fixed lines and of the hypothesis
// request (they stand in chat_texts.inc).

#include <string_view>

namespace ondrel::server::chat_texts {

#include "server/chat/chat_texts.inc"

}  // namespace ondrel::server::chat_texts
