#include "acp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

namespace fake_tool {
namespace {

using nlohmann::json;

void write_line(const json& message) {
  const std::string bytes = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The next line of standard input, none at its end.
std::optional<std::string> read_line() {
  static std::string buffered;
  for (;;) {
    const std::size_t newline = buffered.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered.substr(0, newline);
      buffered.erase(0, newline + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

void reply(const json& id, json result) { write_line({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void reply_error(const json& id, json error) {
  write_line({{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

void update(const std::string& session, json update) {
  write_line({{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params", {{"sessionId", session}, {"update", std::move(update)}}}});
}

json text_chunk(const char* kind, const std::string& text) {
  return {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

json modes() {
  return {{"availableModes", json::array({{{"id", "default"}, {"name", "Default"}, {"description", "Prompts for approval"}}})},
          {"currentModeId", "default"}};
}

json initialized(bool images) {
  return {{"protocolVersion", 1},
          {"authMethods", json::array({{{"id", "oauth-personal"}, {"name", "Log in with Google"}},
                                       {{"id", "gemini-api-key"}, {"name", "Gemini API key"}}})},
          {"agentInfo", {{"name", "gemini-cli"}, {"title", "Gemini CLI"}, {"version", "0.72.0"}}},
          {"agentCapabilities",
           {{"loadSession", true},
            {"promptCapabilities", {{"image", images}, {"audio", true}, {"embeddedContext", true}}},
            {"mcpCapabilities", {{"http", true}, {"sse", true}}}}}};
}

// The answer of one prompt, in chunks, then the prompt's result.
void answer_prompt(const json& id, const std::string& session, const json& acp) {
  const std::string text = acp.value("answer", std::string());
  update(session, text_chunk("agent_thought_chunk", "**Looking at the screens**\nA thought, not the answer."));
  // "restart": the texts of attempts the model's stream broke off, each followed by the
  // updates Gemini CLI 0.72.0 sends when it retries (its retry notice, then its mark of a new
  // attempt; the new attempt's first chunk carries "reset"). "cut": the last attempt breaks
  // off too, and the tool still ends its turn: no usage update follows it.
  json restarts = acp.contains("restart") ? acp["restart"] : json::array();
  if (restarts.is_string()) restarts = json::array({restarts});
  int attempt = 0;
  for (const auto& cut_text : restarts) {
    ++attempt;
    update(session, text_chunk("agent_message_chunk", cut_text.get<std::string>()));
    update(session, text_chunk("agent_thought_chunk", "[Retry " + std::to_string(attempt) +
                                                          "/4] NO_FINISH_REASON. Retrying in " + std::to_string(attempt) +
                                                          "s..."));
    json marker = text_chunk("agent_thought_chunk", "_[Stream interrupted. Retrying response...]_");
    marker["_meta"] = {{"retry", true}};
    update(session, std::move(marker));
  }
  const std::size_t pieces = std::max<std::size_t>(1, acp.value("pieces", std::size_t{1}));
  const std::size_t size = (text.size() + pieces - 1) / pieces;
  for (std::size_t i = 0; i < pieces; ++i) {
    json chunk = text_chunk("agent_message_chunk", text.substr(std::min(text.size(), i * size), size));
    if (i == 0 && !restarts.empty()) chunk["_meta"] = {{"retry", true}, {"reset", true}};
    update(session, std::move(chunk));
  }
  if (!acp.value("cut", false)) update(session, {{"sessionUpdate", "usage_update"}, {"used", 15}, {"size", 1048576}});
  const std::string model = acp.value("model", std::string("gemini-3.8-flash"));
  reply(id, {{"stopReason", "end_turn"},
             {"usage", {{"inputTokens", 10}, {"outputTokens", 5}, {"totalTokens", 15}}},
             {"_meta",
              {{"quota",
                {{"token_count", {{"input_tokens", 10}, {"output_tokens", 5}}},
                 {"model_usage", json::array({{{"model", "gemini-3.5-flash-lite"},
                                               {"token_count", {{"input_tokens", 1}, {"output_tokens", 1}}}},
                                              {{"model", model},
                                               {"token_count", {{"input_tokens", 10}, {"output_tokens", 5}}}}})}}}}}});
}

}  // namespace

void play_acp(const Call& call, const json& acp) {
  const std::string log_path = acp.value("log", std::string());
  const std::string created = acp.value("session_id", std::string("7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09"));
  std::optional<json> waiting_prompt;  // a prompt held until the permission asked for is answered
  while (auto line = read_line()) {
    const json message = json::parse(*line, nullptr, false);
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << *line << "\n";
    if (!message.is_object()) continue;
    const std::string method = message.value("method", std::string());
    const json id = message.contains("id") ? message["id"] : json();
    const json params = message.contains("params") ? message["params"] : json::object();
    if (method.empty()) {
      // The reply to the permission asked for: the prompt goes on.
      if (waiting_prompt && id == "permission-1") {
        answer_prompt((*waiting_prompt)["id"], (*waiting_prompt)["params"].value("sessionId", ""), acp);
        waiting_prompt.reset();
      }
      continue;
    }
    if (method == "initialize") {
      reply(id, initialized(acp.value("images", true)));
    } else if (method == "session/new") {
      reply(id, {{"sessionId", created}, {"modes", modes()}});
      update(created, {{"sessionUpdate", "available_commands_update"},
                       {"availableCommands", json::array({{{"name", "memory"}, {"description", "Manage memory."}}})}});
    } else if (method == "session/load") {
      const std::string wanted = params.value("sessionId", std::string());
      const bool known = !call.sessions ||
                         std::find(call.sessions->begin(), call.sessions->end(), wanted) != call.sessions->end();
      if (!known) {
        reply_error(id, {{"code", -32603},
                         {"message", "Internal error"},
                         {"data",
                          {{"details", "Invalid session identifier \"" + wanted + "\".\n  Searched for sessions in " +
                                           call.cwd + "/.gemini/tmp/workspace/chats.\n  Use --list-sessions to see "
                                           "available sessions, then use --resume {number}, --resume {uuid}, or "
                                           "--resume latest."}}}});
        continue;
      }
      update(wanted, text_chunk("user_message_chunk", "An earlier question.[Image: image/png, 0.1 KB]"));
      update(wanted, text_chunk("agent_message_chunk", "An earlier answer."));
      reply(id, {{"modes", modes()}});
    } else if (method == "session/prompt") {
      if (acp.contains("prompt_error")) {
        reply_error(id, {{"code", 500}, {"message", acp["prompt_error"].get<std::string>()}});
      } else if (acp.value("ask_permission", false)) {
        waiting_prompt = message;
        write_line({{"jsonrpc", "2.0"},
                    {"id", "permission-1"},
                    {"method", "session/request_permission"},
                    {"params",
                     {{"sessionId", params.value("sessionId", "")},
                      {"toolCall", {{"toolCallId", "read_file-1"}, {"title", "ReadFile"}, {"kind", "read"}}},
                      {"options", json::array({{{"optionId", "proceed_once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                               {{"optionId", "cancel"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}});
      } else {
        answer_prompt(id, params.value("sessionId", ""), acp);
      }
    } else if (!id.is_null()) {
      reply_error(id, {{"code", -32601}, {"message", "Method not found: " + method}});
    }
  }
}

}  // namespace fake_tool
