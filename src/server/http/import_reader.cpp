#include "server/http/import_reader.h"

#include "server/http/record_reader.h"

namespace ondrel::server {
namespace {

// A text member's value, or none (the value read and dropped) when it is anything else.
std::optional<std::string> text_or_none(RecordReader& reader) {
  if (reader.peek_after_whitespace() == '"') return reader.parse_string();
  reader.skip_value();
  return std::nullopt;
}

// A text member's length (the text checked, not made), or none (the value read and dropped)
// when it is anything else.
std::optional<std::size_t> text_length_or_none(RecordReader& reader) {
  if (reader.peek_after_whitespace() == '"') return reader.measure_string();
  reader.skip_value();
  return std::nullopt;
}

ImportedFrame read_frame(RecordReader& reader) {
  ImportedFrame frame;
  if (reader.peek_after_whitespace() != '{') {
    reader.skip_value();
    return frame;
  }
  reader.read_object([&](std::string key) {
    if (key == "id") {
      frame.id_is_text = text_length_or_none(reader).has_value();
    } else if (key == "imageData") {
      // The value's quote, past any white space after the colon.
      (void)reader.peek_after_whitespace();
      const std::size_t at = reader.position();
      auto image_bytes = text_length_or_none(reader);
      frame.image_is_text = image_bytes.has_value();
      frame.image_bytes = image_bytes.value_or(0);
      frame.image_offset = at;
    } else {
      reader.skip_value();
    }
  });
  return frame;
}

void read_frames(RecordReader& reader, ImportShape& shape) {
  shape.has_frames = false;
  shape.frame_count = 0;
  shape.frames.clear();
  if (reader.peek_after_whitespace() != '[') {
    reader.skip_value();
    return;
  }
  shape.has_frames = true;
  reader.read_array([&] {
    ImportedFrame frame = read_frame(reader);
    if (shape.frames.size() <= kMaxImportFrames) shape.frames.push_back(frame);
    ++shape.frame_count;
  });
}

void read_figma(RecordReader& reader, ImportShape& shape) {
  shape.figma_file_key.reset();
  shape.figma_page_id.reset();
  shape.figma_page_name.reset();
  if (reader.peek_after_whitespace() != '{') {
    reader.skip_value();
    return;
  }
  reader.read_object([&](std::string key) {
    if (key == "fileKey") {
      shape.figma_file_key = text_or_none(reader);
    } else if (key == "pageId") {
      shape.figma_page_id = text_or_none(reader);
    } else if (key == "pageName") {
      shape.figma_page_name = text_or_none(reader);
    } else {
      reader.skip_value();
    }
  });
}

}  // namespace

std::expected<ImportBody, std::string> read_import_body(std::string&& text) {
  ImportShape shape;
  try {
    RecordReader reader(text);
    if (reader.peek_after_whitespace() == '{') {
      reader.read_object([&](std::string key) {
        if (key == "frames") {
          read_frames(reader, shape);
        } else if (key == "figma") {
          read_figma(reader, shape);
        } else {
          reader.skip_value();
        }
      });
    } else {
      reader.skip_value();
    }
    reader.finish();
  } catch (const core::JsonReader::Failure& failure) {
    return std::unexpected(failure.message);
  }
  return ImportBody{std::move(text), std::move(shape)};
}

jobs::ImportedProject to_project(ImportBody body) {
  jobs::ImportedProject project;
  project.text = std::move(body.text);
  project.figma_file_key = std::move(body.shape.figma_file_key);
  project.figma_page_id = std::move(body.shape.figma_page_id);
  project.figma_page_name = std::move(body.shape.figma_page_name);
  project.image_offsets.reserve(body.shape.frames.size());
  for (const auto& frame : body.shape.frames) {
    project.image_offsets.push_back(frame.image_is_text ? std::optional(frame.image_offset) : std::nullopt);
  }
  return project;
}

}  // namespace ondrel::server
