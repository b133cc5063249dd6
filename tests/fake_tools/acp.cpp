#include "acp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fake_tool {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

template <typename Json>
void write_line(const Json& message) {
  const std::string bytes = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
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

void reply_error(const json& id, json error) {
  write_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

// What Gemini CLI 0.72.0 said on its ACP road (acp.jsonl of its recordings): its replies to
// initialize, session/new and the prompt, and its updates; the messages the fake sends are
// these with the ids, the session, the texts and the model put in.
struct Recorded {
  ordered initialized, created, commands, chunk, usage, prompted;
};

Recorded recorded(const Call& call) {
  Recorded out;
  std::istringstream lines(todays_recording(call, "acp.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const ordered v = ordered::parse(line);
    const std::string kind = v.contains("params") ? v["params"]["update"].value("sessionUpdate", "") : "";
    if (v.contains("result") && v["result"].contains("protocolVersion")) out.initialized = v;
    if (v.contains("result") && v["result"].contains("sessionId")) out.created = v;
    if (v.contains("result") && v["result"].contains("stopReason")) out.prompted = v;
    if (kind == "available_commands_update") out.commands = v;
    if (kind == "agent_message_chunk" && out.chunk.is_null()) out.chunk = v;
    if (kind == "usage_update") out.usage = v;
  }
  return out;
}

ordered with_id(ordered message, const json& id) {
  message["id"] = ordered::parse(id.dump());
  return message;
}

ordered update(const std::string& session, ordered message) {
  message["params"]["sessionId"] = session;
  return message;
}

// A text update of `kind` ("agent_message_chunk", "agent_thought_chunk", "user_message_chunk")
// shaped as the recorded release's chunks.
ordered text_chunk(const Recorded& r, const std::string& session, const char* kind, const std::string& text) {
  ordered message = update(session, r.chunk);
  message["params"]["update"]["sessionUpdate"] = kind;
  message["params"]["update"]["content"]["text"] = text;
  return message;
}

ordered with_meta(ordered message, ordered meta) {
  message["params"]["update"]["_meta"] = std::move(meta);
  return message;
}

// The answer of one prompt, in chunks, then the prompt's result.
void answer_prompt(const Recorded& r, const json& id, const std::string& session, const json& acp) {
  const std::string text = acp.value("answer", std::string());
  // A thought first (the recorded release thought nothing aloud; the adapters must skip it).
  write_line(text_chunk(r, session, "agent_thought_chunk", "**Looking at the screens**\nA thought, not the answer."));
  // "restart": the texts of attempts the model's stream broke off, each followed by the
  // updates Gemini CLI 0.72.0 sends when it retries (its retry notice, then its mark of a new
  // attempt; the new attempt's first chunk carries "reset"), as acp-cut.jsonl has
  // them. "cut": the last attempt breaks off too, and the tool still ends its turn: no usage
  // update follows it.
  json restarts = acp.contains("restart") ? acp["restart"] : json::array();
  if (restarts.is_string()) restarts = json::array({restarts});
  int attempt = 0;
  for (const auto& cut_text : restarts) {
    ++attempt;
    write_line(text_chunk(r, session, "agent_message_chunk", cut_text.get<std::string>()));
    write_line(text_chunk(r, session, "agent_thought_chunk",
                          "[Retry " + std::to_string(attempt) + "/4] NO_FINISH_REASON. Retrying in " +
                              std::to_string(attempt) + "s..."));
    write_line(with_meta(text_chunk(r, session, "agent_thought_chunk", "_[Stream interrupted. Retrying response...]_"),
                         {{"retry", true}}));
  }
  const std::size_t pieces = std::max<std::size_t>(1, acp.value("pieces", std::size_t{1}));
  const std::size_t size = (text.size() + pieces - 1) / pieces;
  for (std::size_t i = 0; i < pieces; ++i) {
    ordered chunk = text_chunk(r, session, "agent_message_chunk", text.substr(std::min(text.size(), i * size), size));
    if (i == 0 && !restarts.empty()) chunk = with_meta(std::move(chunk), {{"retry", true}, {"reset", true}});
    write_line(chunk);
  }
  if (!acp.value("cut", false)) write_line(update(session, r.usage));
  ordered result = with_id(r.prompted, id);
  if (acp.contains("model")) {
    for (auto& used : result["result"]["_meta"]["quota"]["model_usage"]) used["model"] = acp["model"].get<std::string>();
  }
  write_line(result);
}

}  // namespace

void play_acp(const Call& call, const json& acp) {
  const Recorded r = recorded(call);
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
        answer_prompt(r, (*waiting_prompt)["id"], (*waiting_prompt)["params"].value("sessionId", ""), acp);
        waiting_prompt.reset();
      }
      continue;
    }
    if (method == "initialize") {
      ordered initialized = with_id(r.initialized, id);
      initialized["result"]["agentCapabilities"]["promptCapabilities"]["image"] = acp.value("images", true);
      write_line(initialized);
    } else if (method == "session/new") {
      ordered reply = with_id(r.created, id);
      reply["result"]["sessionId"] = created;
      write_line(reply);
      write_line(update(created, r.commands));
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
      write_line(text_chunk(r, wanted, "user_message_chunk", "An earlier question.[Image: image/png, 0.1 KB]"));
      write_line(text_chunk(r, wanted, "agent_message_chunk", "An earlier answer."));
      ordered loaded = with_id(r.created, id);
      loaded["result"].erase("sessionId");
      write_line(loaded);
    } else if (method == "session/prompt") {
      if (acp.contains("prompt_error")) {
        reply_error(id, {{"code", 500}, {"message", acp["prompt_error"].get<std::string>()}});
      } else if (acp.value("ask_permission", false)) {
        waiting_prompt = message;
        write_line(json{{"jsonrpc", "2.0"},
                    {"id", "permission-1"},
                    {"method", "session/request_permission"},
                    {"params",
                     {{"sessionId", params.value("sessionId", "")},
                      {"toolCall", {{"toolCallId", "read_file-1"}, {"title", "ReadFile"}, {"kind", "read"}}},
                      {"options", json::array({{{"optionId", "proceed_once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                               {{"optionId", "cancel"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}});
      } else {
        answer_prompt(r, id, params.value("sessionId", ""), acp);
      }
    } else if (!id.is_null()) {
      reply_error(id, {{"code", -32601}, {"message", "Method not found: " + method}});
    }
  }
}

}  // namespace fake_tool
