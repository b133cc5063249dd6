#pragma once
// POST /import: checks the frames of an imported design document and keeps the whole
// document in memory as a project under a new id.

#include <optional>

#include "core/json.h"
#include "server/http/response.h"
#include "server/http/services.h"

namespace ondrel::server {

inline constexpr std::size_t kMaxImportFrames = 50;
inline constexpr std::size_t kMaxFrameImageBytes = 2'097'152;

// Why an import is refused: `type` "INVALID_DATA" or "LIMIT_EXCEEDED" and its message.
struct ImportError {
  std::string type;
  std::string message;
};

// The checks of an import in their order (the frames array, its size, then each frame's
// "id", "imageData" and its byte length, frame by frame); none when the design document passes.
std::optional<ImportError> check_import(const json& data);

// Stores `body` (moved into the store, never copied) and answers {"projectId": id}, or
// {"error": {"message", "type"}} when a check fails, leaving the store as it was.
// Uses services.jobs.
awaitable<Response> handle_import(json body, Services services);

}  // namespace ondrel::server
