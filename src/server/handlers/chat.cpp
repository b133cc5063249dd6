/*
 * Answers a chat question about an analysed job, as a stream of JSON lines or as one JSON reply.
 * The two handlers share their first half: take a permit, find the job, check its status, build
 * the context, store the question, look up the adapter. After that the streaming one packs
 * everything into a turn and leaves the rest to start_chat_stream, while the plain one awaits the
 * tool itself and writes the session id and the answer to the store.
 */
#include "server/handlers/chat.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cli/registry.h"
#include "core/log.h"
#include "core/semaphore.h"
#include "core/text.h"
#include "jobs/job_store.h"
#include "server/chat/chat_context.h"
#include "server/chat/chat_stream.h"
#include "server/chat/chat_texts.h"

namespace ondrel::server {

namespace {

constexpr std::string_view kNdjson = "application/x-ndjson";

// A refusal has the content type of a real stream, so a client reads it with the same line parser.
Response one_line(std::string line) {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  return stream_response(std::string(kNdjson), fixed_lines(std::move(lines)));
}

Response chat_error(std::string_view text) { return json_response(json{{"error", text}}); }

}  // namespace

awaitable<Response> handle_chat_stream(ChatRequest request, core::FifoSemaphore permits, jobs::JobStore job_store,
                                       ChatConfig config) {
  auto permit = permits.try_acquire();
  if (!permit) co_return one_line(std::string(chat_texts::kBusyLine));
  auto job = job_store.get_job(request.job_id);
  if (!job) co_return one_line(std::string(chat_texts::kUnknownJobLine));
  if (!jobs::is_analysed(job->status)) co_return one_line(std::string(chat_texts::kNotFinishedLine));

  // Built before the question is stored, so the context cannot already hold it; the tool gets the
  // question separately.
  std::string context = build_chat_context(*job);
  std::string question = request.message;
  // The history and the tool may see different words: with message "A" and display_message "B",
  // "B" is stored and the tool is asked "A".
  job_store.add_chat_message(request.job_id, "user", request.display_message.value_or(request.message));
  auto images = extract_chat_frame_images(job_store, *job);
  core::log_info("[chat] " + std::to_string(images.size()) + " frame images for visual context (project_id=" +
                 core::escape_controls(job->project_id) + ")");

  auto adapter = cli::get_adapter(job->cli);
  if (!adapter) co_return one_line(error_line(adapter.error().display()));

  ChatStreamTurn turn;
  // Until here the local owns the permit, so an early return gives it back. Left there, it would
  // be released as soon as the response is returned, before the answer has been streamed.
  turn.permit = std::move(*permit);
  turn.adapter = std::move(*adapter);
  turn.session_id = job->cli_session_id;
  turn.context = std::move(context);
  turn.question = std::move(question);
  turn.images = std::move(images);
  turn.timeout = config.chat_timeout;
  turn.finish_after_departure = config.finish_after_departure;
  turn.on_more_after_departure = config.on_more_after_departure;
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = start_chat_stream(executor, std::move(turn), job_store, request.job_id);
  co_return stream_response(std::string(kNdjson), std::move(body));
}

awaitable<Response> handle_chat(ChatRequest request, core::FifoSemaphore permits, jobs::JobStore job_store,
                                ChatConfig config) {
  // Held to the end of this function, whichever way it ends.
  auto permit = permits.try_acquire();
  if (!permit) co_return chat_error(chat_texts::kBusyMessage);
  auto job = job_store.get_job(request.job_id);
  if (!job) co_return chat_error(chat_texts::kUnknownJobMessage);
  if (!jobs::is_analysed(job->status)) co_return chat_error(chat_texts::kNotFinishedMessage);

  std::string context = build_chat_context(*job);
  auto images = extract_chat_frame_images(job_store, *job);
  job_store.add_chat_message(request.job_id, "user", request.display_message.value_or(request.message));

  auto adapter = cli::get_adapter(job->cli);
  if (!adapter) co_return chat_error(adapter.error().display());

  std::optional<std::string> session = job->cli_session_id;
  std::string message = request.message;
  auto call = (*adapter)->chat_with_images(std::move(session), std::move(context), std::move(message),
                                           std::move(images), config.chat_timeout);
  auto outcome = co_await std::move(call);
  if (!outcome) co_return chat_error(outcome.error().display());

  // Reached only after a successful call: a failed one leaves the question in the history with no
  // answer, and the stored session id as it was.
  if (outcome->session_id) job_store.update_session_id(request.job_id, *outcome->session_id);
  job_store.add_chat_message(request.job_id, "assistant", outcome->response);

  json history = json::array();
  // Read again because `job` was fetched before the question and the answer were added. If the job
  // is gone by now, the history is an empty array and the answer is still returned.
  if (auto now = job_store.get_job(request.job_id)) {
    for (const auto& message_entry : now->chat_history) history.push_back(message_entry);
  }
  Response reply = json_response(json{{"chatHistory", std::move(history)}, {"response", outcome->response}});
  permit.reset();
  co_return reply;
}

}  // namespace ondrel::server
