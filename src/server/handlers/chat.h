#pragma once
// The two chat routes: POST /chat/stream (the answer streamed as JSON lines) and POST /chat
// (the whole answer in one JSON reply). Both take one of the shared `analysis_permits`
// without waiting, accept only jobs whose analysis has finished ("complete" or "partial"),
// store the question (its `displayMessage` when given) before the tool runs, and store the
// tool's session id and the answer once it has answered.

#include "core/semaphore.h"
#include "jobs/job_store.h"
#include "server/chat/chat_config.h"
#include "server/http/records.h"
#include "server/http/response.h"

namespace ondrel::server {

// Always 200 "application/x-ndjson": one error line for a refusal, else the turn's lines
// (server/chat/chat_stream.h). The permit moves into the turn's tool-call task.
awaitable<Response> handle_chat_stream(ChatRequest request, core::FifoSemaphore permits, jobs::JobStore job_store,
                                       ChatConfig config);

// Always 200 JSON: {"chatHistory": [...], "response": ...} or {"error": text}. The permit is
// held until the reply is built and given back on every way out.
awaitable<Response> handle_chat(ChatRequest request, core::FifoSemaphore permits, jobs::JobStore job_store,
                                ChatConfig config);

}  // namespace ondrel::server
