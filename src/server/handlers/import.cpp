/*
 * Checks the shape already read from an import and, if it passes, moves the document into the
 * project store. The checks stop at the first failure and run before the body is moved, so a
 * refused import stores nothing.
 */
#include "server/handlers/import.h"

#include <string>

#include "jobs/job_store.h"
#include "server/http/records.h"

namespace ondrel::server {
namespace {

ImportError invalid_data(std::string message) { return {"INVALID_DATA", std::move(message)}; }
ImportError limit_exceeded(std::string message) { return {"LIMIT_EXCEEDED", std::move(message)}; }

// The index counts from zero, so the first frame is reported as "Frame 0".
std::optional<ImportError> check_frame(const ImportedFrame& frame, std::size_t index) {
  const std::string prefix = "Frame " + std::to_string(index);
  if (!frame.id_is_text) return invalid_data(prefix + " missing 'id' field");
  if (!frame.image_is_text) return invalid_data(prefix + " missing 'imageData' field");
  // Bytes of UTF-8 text, not characters.
  if (frame.image_bytes > kMaxFrameImageBytes) {
    // The "2MB" is plain text and must be changed together with kMaxFrameImageBytes.
    return limit_exceeded(prefix + " imageData exceeds 2MB limit");
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImportError> check_import(const ImportShape& shape) {
  if (!shape.has_frames) return invalid_data("Missing 'frames' array in import data");
  // Exactly kMaxImportFrames frames still pass. Checking the count first also bounds the loop
  // below; the 50 in the message must match the constant.
  if (shape.frame_count > kMaxImportFrames) return limit_exceeded("Maximum 50 frames allowed per import");
  for (std::size_t i = 0; i < shape.frame_count; ++i) {
    if (auto error = check_frame(shape.frames[i], i)) return error;
  }
  return std::nullopt;
}

awaitable<Response> handle_import(ImportBody body, jobs::JobStore job_store) {
  if (auto error = check_import(body.shape)) {
    co_return json_response(json{{"error", {{"message", std::move(error->message)}, {"type", std::move(error->type)}}}});
  }
  std::string project_id = job_store.projects().store_project(to_project(std::move(body)));
  co_return json_text_response(to_json_text(ImportResponse{std::move(project_id)}));
}

}  // namespace ondrel::server
