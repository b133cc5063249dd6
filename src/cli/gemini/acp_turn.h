#pragma once
// One turn with Gemini CLI in its Agent Client Protocol mode ("--acp"): JSON-RPC over the
// child's standard input and output (json_rpc.h). Screenshots go as image blocks of the
// prompt, which the tool hands to the model as images. The turn: "initialize", then
// "session/load" of a stored session or "session/new", then "session/prompt"; the answer is
// the text of the agent's message chunks for that session after the prompt was sent (a
// loaded session replays its history first, which is not part of it).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "core/json.h"

namespace ondrel::cli::gemini {

struct AcpTurn {
  json prompt = json::array();              // content blocks: acp_text_block, acp_image_block
  std::optional<std::string> load_session;  // a stored session to continue (resumable_session_id)
  std::vector<std::string> flags;           // after "--acp", such as "--sandbox"
};

json acp_text_block(std::string text);
// The file as an image block: its bytes in base64, its type from its signature (PNG, JPEG),
// else from its name. None when it cannot be read.
std::optional<json> acp_image_block(const std::filesystem::path& file);
bool has_image_block(const json& prompt);

struct AcpError {
  enum class Kind {
    no_images,  // the tool in this mode cannot take the images: it does not answer "initialize"
                // or does not offer image prompts; `reason` says which
    failed,     // the turn failed: `error`
  };
  Kind kind;
  CLIError error;
  std::string reason;
};

// The model of a "session/prompt" result: of "_meta"."quota"."model_usage", the entry with the
// most "token_count"."output_tokens" (missing counts 0), ties going to the name that sorts
// last, as with the tool's JSON answer.
std::optional<std::string> acp_model(const json& prompt_result);

// Runs one turn: program `tool`, arguments "--acp" and the flags; working folder, PATH and the
// trust variable as every Gemini run; killed when abandoned or past `timeout`. The tool's
// requests for permission are declined. A stored session the tool cannot load is noted in the
// log and the turn goes on in a new session (the prompt carries the whole context). Errors
// (failed): Timeout past `timeout`; ExecutionFailed with the tool's standard error when it
// ends before answering, or with the error it answered.
boost::asio::awaitable<std::expected<CLIResult, AcpError>> run_acp_turn(std::filesystem::path tool, AcpTurn turn,
                                                                        std::chrono::milliseconds timeout);

}  // namespace ondrel::cli::gemini
