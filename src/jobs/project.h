#pragma once
// One imported design as the project store keeps it: the document's JSON text as it was
// imported (checked then), and the few facts read from it at import, so that the routes that
// need only these never parse the document. An analysis parses the text when it runs. Held
// this way, a project costs about the bytes of its text, however its JSON is shaped.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::jobs {

struct ImportedProject {
  std::string text;  // the whole design document, valid JSON
  // figma.fileKey, figma.pageId and figma.pageName, each when it is a text.
  std::optional<std::string> figma_file_key;
  std::optional<std::string> figma_page_id;
  std::optional<std::string> figma_page_name;
  // Where each frame's "imageData" text starts in `text` (at its opening quote), in frame
  // order; none for a frame whose "imageData" is no text (which the import refuses).
  std::vector<std::optional<std::size_t>> image_offsets;
};

}  // namespace ondrel::jobs
