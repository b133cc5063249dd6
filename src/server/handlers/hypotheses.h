#pragma once
// POST /generate-hypotheses: asks the job's tool for hypotheses and action items for one UX
// problem of a finished analysis, appends the answer to the job's result as a new insight
// and returns it. One chat call without a session; no permit, no chat history.

#include <optional>
#include <string>
#include <string_view>

#include "jobs/job.h"
#include "server/chat/chat_config.h"
#include "server/http/handlers.h"

namespace ondrel::server {

// The call's context: the job's result as pretty JSON between its two markers; empty when
// the job has no result.
std::string hypothesis_context(const jobs::Job& job);

// The call's question: the fixed head, the journey step and user need, the problem, the
// fixed block and the language rule (Korean when `lang` begins with "ko").
std::string hypothesis_message(std::string_view step, std::string_view user_need, std::string_view problem,
                               const std::optional<std::string>& lang);

// 200 {"insight": ...}, or {"error": text} with 400 (no jobId or problem), 404 (no finished
// job), 500 (no adapter, tool failure, no JSON in the answer).
awaitable<Response> handle_generate_hypotheses(json body, Services services, ChatConfig config = {});

// The route-table slot, bound to `config`.
Handler<json> generate_hypotheses_handler(ChatConfig config = {});

}  // namespace ondrel::server
