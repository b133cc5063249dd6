#pragma once
// Gemini's Agent Client Protocol mode ("--acp") as a current release speaks it: JSON-RPC 2.0,
// one message per line on standard input and output: Gemini CLI 0.72.0's own messages as
// recorded (acp.jsonl of its recordings) with the step's ids, session, texts and model put in;
// what the recording has no message for (a thought, a retry's notice, a permission asked for,
// the errors) is shaped as its other messages. Played by the step {"acp": {...}}:
//   "answer": "text"       the agent's message for a prompt, sent as "pieces" chunks (default 1)
//   "restart": "text"      a chunk sent first and then started over (the tool retrying its model)
//   "session_id": "id"     what session/new creates (default a fixed UUID)
//   "model": "name"        the model of the prompt's usage (default "gemini-3.8-flash")
//   "images": false        initialize offers no image prompts
//   "ask_permission": true the tool asks for permission (session/request_permission) first
//   "prompt_error": "text" session/prompt is answered with this error
//   "log": "/path"         every message received is appended there, one JSON line each
// session/load knows the scenario's "sessions" (any id when there are none) and replays a
// short history first. The step returns when standard input ends.

#include <nlohmann/json.hpp>

#include "releases.h"

namespace fake_tool {

void play_acp(const Call& call, const nlohmann::json& acp);

}  // namespace fake_tool
