#include "cli/gemini/acp_turn.h"

#include <algorithm>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "cli/common/temp_images.h"
#include "cli/gemini/json_rpc.h"
#include "cli/gemini/tool_process.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace ondrel::cli::gemini {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

constexpr int kProtocolVersion = 1;
// How long the tool may take to exit once its input ends, so that its session is on disk.
constexpr std::chrono::seconds kExitWait{5};

AcpError failed(CLIError error) { return AcpError{AcpError::Kind::failed, std::move(error), {}}; }
// Made here rather than in the coroutine, where GCC 12 at -O3 takes the empty error's text
// for uninitialized.
AcpError no_images(std::string reason) { return AcpError{AcpError::Kind::no_images, {}, std::move(reason)}; }

// The turn's failure, traced with the tool's standard error (`stderr_text`, what it wrote so
// far; for a tool that ended, the failure's own text is all of it).
CLIError run_error(const RpcFailure& failure, std::chrono::milliseconds timeout, const std::string& stderr_text) {
  switch (failure.kind) {
    case RpcFailure::Kind::timeout:
      return CLIError::timeout(timeout).traced("killed at the time limit", core::utf8_lossy(stderr_text));
    case RpcFailure::Kind::ended:
      return CLIError::execution_failed(failure.text).traced("ended before answering", failure.text);
    default:
      return CLIError::execution_failed(failure.text).traced("answered an error", core::utf8_lossy(stderr_text));
  }
}

std::string image_type(const std::string& bytes, const fs::path& file) {
  const std::string_view by_bytes = common::image_media_type(bytes, "");
  if (!by_bytes.empty()) return std::string(by_bytes);
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : "image/png";
}

bool offers_images(const json& initialized) {
  const json* capabilities = core::object_member(initialized, "agentCapabilities");
  const json* prompts = capabilities ? core::object_member(*capabilities, "promptCapabilities") : nullptr;
  if (prompts == nullptr) return false;
  const auto image = prompts->find("image");
  return image != prompts->end() && image->is_boolean() && image->get<bool>();
}

bool meta_flag(const json& update, const char* name) {
  const json* meta = core::object_member(update, "_meta");
  if (meta == nullptr) return false;
  const auto flag = meta->find(name);
  return flag != meta->end() && flag->is_boolean() && flag->get<bool>();
}

// The message chunks of one session, from the moment the prompt is sent, of the tool's last
// attempt only. When the model's stream breaks off, the tool says so with a thought chunk
// marked "_meta"."retry" and asks again; the first message chunk of the new attempt is marked
// "reset" too. Each attempt ends well with a "usage_update" (sent when the model finished);
// an attempt cut short has none, yet the tool may still end its turn as if it had answered.
struct Answer {
  std::string session_id;
  std::string text;
  bool retried = false;   // the tool retried at least once
  bool finished = true;   // the current attempt has seen the model finish
  std::string retry_note;  // the tool's last word on why it retried

  void take(const std::string& method, const json& params) {
    if (method != "session/update") return;
    const std::string* session = core::text_member(params, "sessionId");
    const json* update = core::object_member(params, "update");
    if (session == nullptr || *session != session_id || update == nullptr) return;
    const std::string* kind = core::text_member(*update, "sessionUpdate");
    if (kind == nullptr) return;
    const json* content = core::object_member(*update, "content");
    const std::string* piece = content ? core::text_member(*content, "text") : nullptr;
    if (*kind == "usage_update") {
      finished = true;
      return;
    }
    if (*kind == "agent_thought_chunk") {
      // "[Retry 1/4] …" (a failed request) or "_[Stream interrupted. Retrying response...]_".
      // The retry notice names the failure; the mark of a new attempt only says that one starts.
      if (piece != nullptr && piece->starts_with("[Retry ")) retry_note = *piece;
      if (meta_flag(*update, "retry")) {
        if (piece != nullptr && retry_note.empty()) retry_note = *piece;
        start_over();
      }
      return;
    }
    if (*kind != "agent_message_chunk" || piece == nullptr) return;
    if (meta_flag(*update, "reset")) start_over();
    text += *piece;
  }

  // Whether the turn's answer is the last attempt cut short: after a retry, no sign that the
  // model finished it.
  bool cut() const { return retried && !finished; }

 private:
  void start_over() {
    text.clear();
    retried = true;
    finished = false;
  }
};

std::optional<json> decline_permission(const std::string& method, const json&) {
  if (method == "session/request_permission") return json{{"outcome", {{"outcome", "cancelled"}}}};
  return std::nullopt;
}

json session_params(const std::string& cwd) { return {{"cwd", cwd}, {"mcpServers", json::array()}}; }

}  // namespace

json acp_text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

std::optional<json> acp_image_block(const fs::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  return json{{"type", "image"}, {"mimeType", image_type(*bytes, file)}, {"data", core::base64_encode(*bytes)}};
}

bool has_image_block(const json& prompt) {
  return std::any_of(prompt.begin(), prompt.end(), [](const json& block) {
    const std::string* type = core::text_member(block, "type");
    return type != nullptr && *type == "image";
  });
}

std::optional<std::string> acp_model(const json& prompt_result) {
  const json* meta = core::object_member(prompt_result, "_meta");
  const json* quota = meta ? core::object_member(*meta, "quota") : nullptr;
  if (quota == nullptr) return std::nullopt;
  const auto usage = quota->find("model_usage");
  if (usage == quota->end() || !usage->is_array()) return std::nullopt;
  std::optional<std::string> best;
  std::uint64_t best_count = 0;
  for (const json& entry : *usage) {
    const std::string* model = core::text_member(entry, "model");
    if (model == nullptr) continue;
    const json* tokens = core::object_member(entry, "token_count");
    const std::uint64_t count = tokens ? core::unsigned_member(*tokens, "output_tokens").value_or(0) : 0;
    if (!best || count > best_count || (count == best_count && *model > *best)) {
      best = *model;
      best_count = count;
    }
  }
  return best;
}

asio::awaitable<std::expected<CLIResult, AcpError>> run_acp_turn(fs::path tool, AcpTurn turn,
                                                                 std::chrono::milliseconds timeout) {
  const core::Deadline deadline = core::deadline_after(timeout);
  process::ProcessOptions process = gemini_process(tool);
  process.args = {"--acp"};
  for (auto& flag : turn.flags) process.args.push_back(std::move(flag));
  process.stdin_mode = process::Stdio::pipe;
  const fs::path working = *process.working_dir;
  auto spawned = process::Child::spawn(co_await asio::this_coro::executor, process);
  if (!spawned) co_return std::unexpected(failed(CLIError::execution_failed(spawned.error())));
  JsonRpcChild rpc(std::move(*spawned));
  const std::string cwd = core::utf8_lossy(working.string());

  const JsonRpcChild::NotificationHandler ignore_updates;
  const JsonRpcChild::RequestHandler decline = decline_permission;
  json client = {{"protocolVersion", kProtocolVersion},
                 {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
  auto initialized = co_await rpc.call("initialize", std::move(client), deadline, ignore_updates, decline);
  if (!initialized) {
    if (initialized.error().kind == RpcFailure::Kind::timeout) {
      co_return std::unexpected(failed(run_error(initialized.error(), timeout, rpc.child().stderr_so_far())));
    }
    co_return std::unexpected(no_images("no answer to initialize: " + initialized.error().text));
  }
  if (has_image_block(turn.prompt) && !offers_images(*initialized)) {
    co_return std::unexpected(no_images("it offers no image prompts"));
  }

  std::optional<std::string> session_id;
  if (turn.load_session) {
    json params = session_params(cwd);
    params["sessionId"] = *turn.load_session;
    auto loaded = co_await rpc.call("session/load", std::move(params), deadline, ignore_updates, decline);
    if (loaded) {
      session_id = turn.load_session;
    } else if (loaded.error().kind == RpcFailure::Kind::error_reply) {
      core::log_info("[chat] Gemini cannot load session " + core::escape_controls(*turn.load_session) + " (" +
                     core::escape_controls(loaded.error().text) + "), asking in a new session with the whole context");
    } else {
      co_return std::unexpected(failed(run_error(loaded.error(), timeout, rpc.child().stderr_so_far())));
    }
  }
  if (!session_id) {
    auto created = co_await rpc.call("session/new", session_params(cwd), deadline, ignore_updates, decline);
    if (!created) co_return std::unexpected(failed(run_error(created.error(), timeout, rpc.child().stderr_so_far())));
    const std::string* id = core::text_member(*created, "sessionId");
    if (id == nullptr) co_return std::unexpected(failed(CLIError::execution_failed("session/new gave no sessionId")));
    session_id = *id;
  }

  Answer answer{*session_id, {}};
  json params = {{"sessionId", *session_id}, {"prompt", std::move(turn.prompt)}};
  const JsonRpcChild::NotificationHandler collect = [&answer](const std::string& method, const json& update) {
    answer.take(method, update);
  };
  auto prompted = co_await rpc.call("session/prompt", std::move(params), deadline, collect, decline);
  if (!prompted) co_return std::unexpected(failed(run_error(prompted.error(), timeout, rpc.child().stderr_so_far())));
  if (answer.cut()) {
    std::string why = "the model's answer broke off on the tool's last attempt";
    if (!answer.retry_note.empty()) why += " (" + std::string(core::trim_unicode_whitespace(answer.retry_note)) + ")";
    co_return std::unexpected(failed(CLIError::execution_failed(std::move(why))
                                         .traced("ended its turn on a cut answer", core::utf8_lossy(rpc.child().stderr_so_far()))));
  }

  // The end of its input ends the tool; its session is then on disk for a later turn.
  rpc.child().close_stdin();
  (void)co_await rpc.child().wait(std::min(deadline, core::deadline_after(kExitWait)));
  co_return CLIResult{std::move(answer.text), std::move(session_id), acp_model(*prompted)};
}

}  // namespace ondrel::cli::gemini
