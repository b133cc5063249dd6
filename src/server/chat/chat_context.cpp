#include "server/chat/chat_context.h"

#include "core/json.h"
#include "core/json_reader.h"
#include "server/chat/chat_texts.h"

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
  const auto project = store.projects().get_project(job.project_id);
  if (!project) return images;
  // Only the screenshot texts are read, where the import found them; the document is not parsed.
  const std::size_t count = std::min(project->image_offsets.size(), kChatFrameImages);
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = project->image_offsets[i];
    if (!at || *at >= project->text.size() || project->text[*at] != '"') continue;
    try {
      core::JsonReader reader(project->text, *at);
      images.push_back(reader.parse_string());
    } catch (const core::JsonReader::Failure&) {
      // Not a whole text where the import saw one: there is no image to show.
    }
  }
  return images;
}

}  // namespace ondrel::server
