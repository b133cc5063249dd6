#include "jobs/job_view.h"

#include "jobs/job_fields.h"

namespace ondrel::jobs {
namespace {

// Written member by member, keys in byte order as a dump would give them, so that the result,
// which may be hundreds of megabytes, is written where it lies and never copied into a tree.
TextFrame frame_of(const JobRecord& record, std::span<const JobField* const> fields) {
  TextFrame frame;
  std::string* out = &frame.head;
  char before = '{';
  for (const JobField* field : fields) {
    *out += before;
    before = ',';
    // The keys are plain names: nothing in them to escape.
    *out += '"';
    *out += field->api_key;
    *out += "\":";
    if (field->is_result()) {
      out = &frame.tail;
    } else {
      field->append_api_text(record, *out);
    }
  }
  *out += '}';
  return frame;
}

}  // namespace

TextFrame view_frame(const JobRecord& record) { return frame_of(record, view_fields()); }

TextFrame list_item_frame(const JobRecord& record) { return frame_of(record, list_fields()); }

std::string view_text(const JobRecord& record, std::span<const std::string_view> result_pieces) {
  const TextFrame frame = view_frame(record);
  std::size_t size = frame.head.size() + frame.tail.size();
  for (const auto piece : result_pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  out += frame.head;
  for (const auto piece : result_pieces) out += piece;
  out += frame.tail;
  return out;
}

ViewText::ViewText(std::string joined) : joined_(std::move(joined)) { add(joined_); }

ViewText::ViewText(TextFrame frame, std::span<const std::string_view> result, std::shared_ptr<const void> owner)
    : frame_(std::move(frame)), owner_(std::move(owner)) {
  pieces_.reserve(result.size() + 2);
  add(frame_.head);
  for (const auto piece : result) add(piece);
  add(frame_.tail);
}

void ViewText::add(std::string_view piece) {
  if (piece.empty()) return;
  pieces_.push_back(piece);
  size_ += piece.size();
}

std::string ViewText::text() const {
  std::string out;
  out.reserve(size_);
  for (const auto piece : pieces_) out += piece;
  return out;
}

}  // namespace ondrel::jobs
