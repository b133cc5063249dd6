#include "jobs/job_view.h"

#include "core/json.h"

namespace ondrel::jobs {
namespace {

void append_text(std::string& out, std::string_view text) { core::append_dump(out, json(text)); }

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_text(out, *value);
  } else {
    out += "null";
  }
}

// Written member by member, keys in byte order as a dump would give them, so that the result,
// which may be hundreds of megabytes, is written where it lies and never copied into a tree.
template <typename WriteResult>
std::string view_around(const Job& job, std::size_t result_size, WriteResult&& write_result) {
  json chat = json::array();
  for (const auto& message : job.chat_history) chat.push_back(json(message));
  std::string out;
  // The members besides the result are small: room for them taken with the result's.
  out.reserve(result_size + core::dump_size(chat) + 512);
  out += "{\"chatHistory\":";
  core::append_dump(out, chat);
  out += ",\"cli\":";
  append_text(out, job.cli);
  out += ",\"cliModel\":";
  append_optional(out, job.cli_model);
  out += ",\"createdAt\":";
  append_text(out, job.created_at);
  out += ",\"error\":";
  if (job.error) {
    core::append_dump(out, json(*job.error));
  } else {
    out += "null";
  }
  out += ",\"figmaPageId\":";
  append_optional(out, job.figma_page_id);
  out += ",\"figmaPageName\":";
  append_optional(out, job.figma_page_name);
  out += ",\"jobId\":";
  append_text(out, job.job_id);
  out += ",\"result\":";
  write_result(out);
  out += ",\"status\":";
  append_text(out, job.status);
  out += '}';
  return out;
}

}  // namespace

std::string view_text(const Job& job) {
  const bool partial = job.status == status::running && job.partial_result;
  const std::optional<json>& result = partial ? job.partial_result : job.result;
  return view_around(job, 0, [&](std::string& out) {
    if (result) {
      core::append_dump(out, *result);
    } else {
      out += "null";
    }
  });
}

std::string view_text(const Job& job, std::string_view result_text) {
  return view_around(job, result_text.size(), [&](std::string& out) { out += result_text; });
}

std::string view_text(const Job& job, std::span<const std::string_view> result_pieces) {
  std::size_t size = 0;
  for (const auto piece : result_pieces) size += piece.size();
  return view_around(job, size, [&](std::string& out) {
    for (const auto piece : result_pieces) out += piece;
  });
}

ListItemFrame list_item_frame(const Job& job) {
  ListItemFrame frame;
  std::string& head = frame.head;
  head = "{\"cli\":";
  append_text(head, job.cli);
  head += ",\"cliModel\":";
  append_optional(head, job.cli_model);
  head += ",\"createdAt\":";
  append_text(head, job.created_at);
  head += ",\"figmaFileKey\":";
  append_optional(head, job.figma_file_key);
  head += ",\"figmaPageId\":";
  append_optional(head, job.figma_page_id);
  head += ",\"figmaPageName\":";
  append_optional(head, job.figma_page_name);
  head += ",\"jobId\":";
  append_text(head, job.job_id);
  head += ",\"result\":";
  frame.tail = ",\"status\":";
  append_text(frame.tail, job.status);
  frame.tail += '}';
  return frame;
}

}  // namespace ondrel::jobs
