#pragma once
// POST /import: checks the frames of an imported design document and keeps the whole
// document in memory, as its JSON text, as a project under a new id.

#include <optional>

#include "core/json.h"
#include "jobs/job_store.h"
#include "server/http/import_reader.h"
#include "server/http/response.h"

namespace ondrel::server {

// Why an import is refused: `type` "INVALID_DATA" or "LIMIT_EXCEEDED" and its message.
struct ImportError {
  std::string type;
  std::string message;
};

// The checks of an import in their order (the frames array, its size, then each frame's
// "id", "imageData" and its byte length, frame by frame); none when the design document passes.
std::optional<ImportError> check_import(const ImportShape& shape);

// Stores the document as the body's text (moved into the store, never copied) with the facts
// read from it, and answers {"projectId": id}, or {"error": {"message", "type"}} when a check
// fails, leaving the store as it was.
awaitable<Response> handle_import(ImportBody body, jobs::JobStore job_store);

}  // namespace ondrel::server
