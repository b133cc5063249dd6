#pragma once
// The import route's reading of its body: the JSON text checked as the route's reader checks
// any body (the same errors at the same places), and the facts of the design document that
// the import checks and the project store need, read in the same pass without building the
// document. Duplicate keys: the last one counts, as when the document is parsed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "jobs/project_store.h"

namespace ondrel::server {

inline constexpr std::size_t kMaxImportFrames = 50;
inline constexpr std::size_t kMaxFrameImageBytes = 2'097'152;

// One element of the document's "frames" array.
struct ImportedFrame {
  bool id_is_text = false;
  bool image_is_text = false;
  std::size_t image_bytes = 0;   // bytes of the "imageData" text (UTF-8, escapes decoded)
  std::size_t image_offset = 0;  // where that text starts in the document (its quote)
};

// What the import needs of a design document.
struct ImportShape {
  // The top-level "frames" member when the document is an object and it is an array.
  bool has_frames = false;
  std::size_t frame_count = 0;
  // The first frames, as many as the checks may look at (kMaxImportFrames + 1).
  std::vector<ImportedFrame> frames;
  std::optional<std::string> figma_file_key;
  std::optional<std::string> figma_page_id;
  std::optional<std::string> figma_page_name;
};

struct ImportBody {
  std::string text;
  ImportShape shape;
};

// Checks `text` as one JSON value and reads its shape; on success the text is moved into the
// body, on failure it is left as it was. Error: the reader's message, ending in
// " at line L column C".
std::expected<ImportBody, std::string> read_import_body(std::string&& text);

// The project the store keeps for a checked body; its text is moved, not copied.
jobs::ImportedProject to_project(ImportBody body);

}  // namespace ondrel::server
