#include "server/http/import_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "server/http/record_reader.h"

namespace ondrel::server {
namespace {

// The body reader with two shortcuts for what a design document is mostly made of, each
// ending where the reader's own steps would, with the same errors: the keys of values nobody
// reads (a screenshot's layer tree holds thousands) are checked, not made, and a screenshot
// text of plain ASCII is measured 64 bytes at a time.
class ImportScanner : public RecordReader {
 public:
  using RecordReader::RecordReader;

  // As RecordReader::skip_value.
  void skip_value() {
    const auto c = peek_after_whitespace();
    if (c == '{' || c == '[') {
      skip_items(*c == '{' ? '}' : ']');
      return;
    }
    RecordReader::skip_value();
  }

  // As measure_string ('"' next).
  std::size_t measure_text() {
#if defined(__SSE2__)
    const char* data = text_.data();
    const std::size_t size = text_.size();
    std::size_t at = pos_ + 1;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // A stop is '"', '\\', a control character or a byte of 0x80 or above (below 0x20 as a
    // signed byte).
    const auto stops = [&](std::size_t from) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                          _mm_cmplt_epi8(v, space));
    };
    while (at + 64 <= size) {
      const __m128i any = _mm_or_si128(_mm_or_si128(stops(at), stops(at + 16)),
                                       _mm_or_si128(stops(at + 32), stops(at + 48)));
      if (_mm_movemask_epi8(any) != 0) break;
      at += 64;
    }
    for (; at < size; ++at) {
      const auto c = static_cast<unsigned char>(data[at]);
      if (c == '"') {
        const std::size_t length = at - pos_ - 1;
        pos_ = at + 1;
        return length;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
    }
#endif
    return measure_string();
  }

 private:
  // The elements of the container at the current position, as JsonReader reads them.
  void skip_items(char close) {
    read_items(close, [&] {
      if (close == '}') {
        if (peek_after_whitespace() != '"') fail_at_next("key must be a string");
        (void)measure_string();
        parse_colon();
      }
      skip_value();
    });
  }
};

// A text member's value, or none (the value read and dropped) when it is anything else.
std::optional<std::string> text_or_none(ImportScanner& reader) {
  if (reader.peek_after_whitespace() == '"') return reader.parse_string();
  reader.skip_value();
  return std::nullopt;
}

// A text member's length (the text checked, not made), or none (the value read and dropped)
// when it is anything else.
std::optional<std::size_t> text_length_or_none(ImportScanner& reader) {
  if (reader.peek_after_whitespace() == '"') return reader.measure_text();
  reader.skip_value();
  return std::nullopt;
}

ImportedFrame read_frame(ImportScanner& reader) {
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

void read_frames(ImportScanner& reader, ImportShape& shape) {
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

void read_figma(ImportScanner& reader, ImportShape& shape) {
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
    ImportScanner reader(text);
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
