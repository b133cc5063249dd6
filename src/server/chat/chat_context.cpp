#include "server/chat/chat_context.h"

#include "core/json.h"
#include "server/chat/texts.h"

namespace ondrel::server {

namespace texts = chat_texts;

namespace {

constexpr std::size_t kChatFrameImages = 3;

// Pretty JSON with two spaces of indentation; nothing when it cannot be written.
std::string pretty_or_empty(const json& value) {
  try {
    return core::dump(value, 2);
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string build_chat_context(const jobs::Job& job) {
  std::string out;
  out += texts::kContextHead;
  if (job.ui_context) {
    out += texts::kUiStructureOpen;
    out += *job.ui_context;
    out += texts::kUiStructureClose;
  }
  out += texts::kResultOpen;
  if (job.result) out += pretty_or_empty(*job.result);
  out += texts::kResultClose;
  if (!job.chat_history.empty()) {
    out += texts::kHistoryOpen;
    for (const auto& message : job.chat_history) {
      out += texts::kHistoryRoleOpen;
      out += message.role;
      out += texts::kHistoryRoleClose;
      out += message.content;
      out += texts::kHistoryMessageEnd;
    }
    out += texts::kHistoryClose;
  }
  out += texts::kChatInstructions;
  return out;
}

std::vector<std::string> extract_chat_frame_images(const jobs::JobStore& store, const jobs::Job& job) {
  std::vector<std::string> images;
  const auto project = store.get_project(job.project_id);
  const json::array_t* frames = project ? core::list_member(*project, "frames") : nullptr;
  if (frames == nullptr) return images;
  const std::size_t count = std::min(frames->size(), kChatFrameImages);
  for (std::size_t i = 0; i < count; ++i) {
    if (const std::string* data = core::text_member((*frames)[i], "imageData")) images.push_back(*data);
  }
  return images;
}

}  // namespace ondrel::server
