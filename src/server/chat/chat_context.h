#pragma once
// What every chat turn carries besides the question: the chat context (the turn's system
// prompt, built from one job) and the screenshots of the first three analysed screens.

#include <string>
#include <vector>

#include "jobs/job.h"
#include "jobs/job_store.h"

namespace ondrel::server {

// The head sentence, the job's UI structure (when stored), its analysis result as pretty
// JSON, the conversation so far and the fixed instructions, in that order. Pure; never fails.
std::string build_chat_context(const jobs::Job& job);

// The text "imageData" of each of the first three frames of the job's imported project, in
// frame order (a frame without one still uses up its place). No project, or no frame list:
// none. The data URLs are handed on unchecked. Never fails.
std::vector<std::string> extract_chat_frame_images(const jobs::JobStore& store, const jobs::Job& job);

}  // namespace ondrel::server
