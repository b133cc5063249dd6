/*
 * Maps the adapter's operations onto runs of the `claude` executable and a read of its account
 * file. Image requests become one stream-json message on standard input, while text chats hand a
 * resume run and a fresh run to the shared chat turn, which chooses between them. Sign-in and
 * account details both come from get_auth_status; usage comes from the file in the home directory
 * without starting the tool. Streaming calls take the sender into a local before the tool is
 * looked up, so that a missing tool can end the stream at once.
 */
#include "cli/claude/claude_adapter.h"

#include "cli/chat_turn.h"
#include "cli/claude/stream_json.h"
#include "cli/claude/streaming.h"
#include "cli/common/discovery.h"
#include "cli/common/temp_images.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::claude {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_claude() { return common::find_cli_path("claude"); }

CLIError not_installed() { return CLIError::not_installed("claude"); }

// The tool for a streamed call; without it the sender is let go at once, so that the
// receiver sees the end of the stream before the error.
template <typename Sender>
std::optional<fs::path> find_claude_or_let_go(Sender& sender) {
  auto program = find_claude();
  if (!program) sender.reset();
  return program;
}

// "image/jpeg" for the extensions "jpeg" and "jpg" exactly (case-sensitive), else "image/png".
std::string media_type_of_path(const fs::path& path) {
  // extension() keeps the dot, hence ".jpg" in the comparison. "photo.JPG" and a name without an
  // extension both give "image/png".
  const std::string ext = path.extension().string();
  if (!core::is_valid_utf8(ext)) return "image/png";
  return ext == ".jpeg" || ext == ".jpg" ? "image/jpeg" : "image/png";
}

}  // namespace

bool ClaudeAdapter::is_installed() const { return find_claude().has_value(); }

// Ends in one of three ways. It gives the parsed JSON on success, and nullopt when the tool is
// missing, runs out of time, exits with a failure or prints something that is not JSON. It throws
// ProbeNotRun when the process failed for want of system resources. is_authenticated and
// account_info do not catch that exception, so their callers can tell a shortage from a signed-out
// account.
asio::awaitable<std::optional<json>> ClaudeAdapter::get_auth_status() const {
  const auto program = find_claude();
  if (!program) co_return std::nullopt;
  process::ProcessOptions options;
  options.program = program->string();
  options.args = {"auth", "status"};
  options.path_env = common::build_full_path();
  options.stdin_mode = process::Stdio::inherit;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = false;  // a slow probe finishes by itself
  auto output = co_await process::run_process(std::move(options), timings_.auth_status_limit);
  // A probe that could not even start tells nothing of the account.
  if (!output && output.error().kind != process::ProcessError::Kind::timeout &&
      is_resource_shortage(output.error().message)) {
    throw ProbeNotRun("claude auth status could not run: " + output.error().message);
  }
  // The order matters: the status may be read only when there is an output. Failures that were not
  // thrown above, time-outs among them, end here as an absent status.
  if (!output || !output->status.success()) co_return std::nullopt;
  const std::string text = core::utf8_lossy(output->stdout_bytes);
  auto value = core::parse_json(core::trim_unicode_whitespace(text));
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// An absent status counts as not signed in. A ProbeNotRun from the probe passes through instead of
// becoming false.
asio::awaitable<bool> ClaudeAdapter::is_authenticated() const {
  const auto status = co_await get_auth_status();
  if (!status) co_return false;
  co_return core::is_true(*status, "loggedIn");
}

// Builds one display line from the status. With an email and the plan "max" it is the email
// followed by " (max)"; without a plan the bracket says "unknown"; without an email the whole line
// is "Authenticated".
asio::awaitable<std::optional<std::string>> ClaudeAdapter::account_info() const {
  const auto status = co_await get_auth_status();
  if (!status) co_return std::nullopt;
  const std::string* email = core::text_member(*status, "email");
  if (email == nullptr) co_return std::string("Authenticated");
  const std::string* plan = core::text_member(*status, "subscriptionType");
  co_return *email + " (" + (plan != nullptr ? *plan : std::string("unknown")) + ")";
}

// A constant answer: no token is read and the tool is not looked up.
asio::awaitable<std::optional<json>> ClaudeAdapter::token_info() const { co_return json{{"status", "available"}}; }

// Gives nullopt when the home directory, the file, valid UTF-8 or valid JSON is lacking. Once the
// file parses there is an answer, with defaults for members that are missing: plan "Unknown" and
// no extra usage.
asio::awaitable<std::optional<json>> ClaudeAdapter::usage_info() const {
  const auto home = core::home_env();  // no /tmp stand-in: without HOME there is no account file
  if (!home) co_return std::nullopt;
  auto text = core::read_file(fs::path(*home) / ".claude.json");
  if (!text || !core::is_valid_utf8(*text)) co_return std::nullopt;
  auto root = core::parse_json(*text);
  if (!root) co_return std::nullopt;

  // The account may be null when the file has no such object, so both lookups below test it first.
  const json* account = core::object_member(*root, "oauthAccount");
  const std::string* billing = account ? core::text_member(*account, "billingType") : nullptr;
  std::string plan = "Unknown";
  // "stripe_subscription" is shown as "Pro"; another billing type is shown under its own name.
  if (billing != nullptr) plan = *billing == "stripe_subscription" ? std::string("Pro") : *billing;
  const bool has_extra = account && core::is_true(*account, "hasExtraUsageEnabled");
  co_return json{{"hasExtraUsage", has_extra}, {"plan", plan}};
}

// Reads the image files itself, in the given order, and puts the prompt after them in the same
// message. The first unreadable file ends the call with its error before a process is started, so
// the tool does not get a partial set of images.
asio::awaitable<Outcome> ClaudeAdapter::analyze(std::vector<fs::path> image_paths, std::string prompt,
                                                std::chrono::milliseconds timeout) const {
  const auto program = find_claude();
  if (!program) co_return std::unexpected(not_installed());
  json content = json::array();
  for (const auto& path : image_paths) {
    auto bytes = core::read_file(path);
    if (!bytes) co_return std::unexpected(CLIError::execution_failed("Failed to read image: " + bytes.error()));
    // The media type is worked out from the bytes together with the type suggested by the path, so
    // the extension is not the sole source.
    content.push_back(json{{"type", "image"},
                           {"source", json{{"type", "base64"},
                                           {"media_type", std::string(common::image_media_type(*bytes, media_type_of_path(path)))},
                                           {"data", core::base64_encode(*bytes)}}}});
  }
  // The prompt is moved into the last block and is empty from here on.
  content.push_back(json{{"type", "text"}, {"text", std::move(prompt)}});
  // core::dump replaces invalid UTF-8 instead of failing, so writing the message cannot fail.
  std::string message = core::dump(stream_json_user_message(std::move(content)));
  co_return co_await run_claude_with_stdin(*program, std::move(message), timeout, timings_);
}

asio::awaitable<Outcome> ClaudeAdapter::analyze_with_base64_streaming(std::vector<std::string> images,
                                                                      std::string prompt, std::chrono::milliseconds timeout,
                                                                      GrowthSender sender) const {
  // From here the sender has one owner at a time: this local until the tool is found, then the
  // runner it is moved to.
  GrowthSender held = std::move(sender);
  const auto program = find_claude_or_let_go(held);
  if (!program) co_return std::unexpected(not_installed());
  std::string payload = build_stream_json_input_from_base64(images, prompt);
  co_return co_await run_claude_with_stdin_streaming(*program, std::move(payload), timeout, std::move(held),
                                                     timings_);
}

namespace {

// Derives from StreamingImages so that callers can hold it without knowing its content, while
// analyze_prepared_streaming gets the text back by a cast. The text is the beginning of a message
// and is not complete JSON until stream_json_prompt_rest is added.
struct MessageHead final : StreamingImages {
  std::string text;
};

}  // namespace

// Does the encoding work for the images once, ahead of the passes that use them. It needs no
// installed tool, as the lookup happens when a pass runs.
SharedImages ClaudeAdapter::prepare_streaming_images(const std::vector<std::string>& jpeg_images) const {
  auto prepared = std::make_shared<MessageHead>();
  prepared->text = stream_json_jpeg_images_head(jpeg_images);
  return prepared;
}

// `images` must not be null and must come from prepare_streaming_images of this adapter type;
// another StreamingImages type makes the cast throw std::bad_cast. The prepared text is read and
// not changed, so several passes may share it.
asio::awaitable<Outcome> ClaudeAdapter::analyze_prepared_streaming(SharedImages images, std::string prompt,
                                                                   std::chrono::milliseconds timeout,
                                                                   GrowthSender sender) const {
  GrowthSender held = std::move(sender);
  const auto program = find_claude_or_let_go(held);
  if (!program) co_return std::unexpected(not_installed());
  // The head lives as long as the prepared images, shared by every pass.
  std::shared_ptr<const std::string> head(images, &dynamic_cast<const MessageHead&>(*images).text);
  // The head shares ownership with `images` through the aliasing constructor of shared_ptr, so its
  // text is not copied for a pass. Head and rest go as two pieces because joining them would need
  // that copy.
  co_return co_await run_claude_with_stdin_streaming(*program, std::move(head), stream_json_prompt_rest(prompt),
                                                     timeout, std::move(held), timings_);
}

// Sends the same payload as analyze_with_base64_streaming, but the answer arrives as a whole when
// the process has ended.
asio::awaitable<Outcome> ClaudeAdapter::analyze_with_base64(std::vector<std::string> images, std::string prompt,
                                                            std::chrono::milliseconds timeout) const {
  const auto program = find_claude();
  if (!program) co_return std::unexpected(not_installed());
  std::string payload = build_stream_json_input_from_base64(images, prompt);
  co_return co_await run_claude_with_stdin(*program, std::move(payload), timeout, timings_);
}

asio::awaitable<Outcome> ClaudeAdapter::chat_with_resume(fs::path program, std::string session_id,
                                                         std::string prompt, std::chrono::milliseconds timeout) const {
  // The id has to follow "--resume" directly, as its value. The prompt is not among the arguments;
  // it goes to standard input.
  std::vector<std::string> args = {"-p",   "--resume",       std::move(session_id), "--output-format", "json",
                                   "--allowedTools", "", "--model", "opus"};
  co_return co_await run_claude_once(std::move(program), std::move(args), std::move(prompt), timeout, timings_);
}

// The tool is looked up once, so the resume and the fresh run use the same executable. Both
// lambdas hold `this` for the time limits, so the adapter must outlive the turn.
asio::awaitable<Outcome> ClaudeAdapter::chat(std::optional<std::string> session_id, std::string context,
                                             std::string message, std::chrono::milliseconds timeout) const {
  const auto program = find_claude();
  if (!program) co_return std::unexpected(not_installed());
  // The lambda is no coroutine itself: it returns the awaitable of a method that takes its
  // arguments by value, so that awaitable does not refer to the lambda's own captures.
  ResumeRun resume = [this, program = *program](std::string id, std::string prompt, std::chrono::milliseconds limit) {
    return chat_with_resume(program, std::move(id), std::move(prompt), limit);
  };
  FreshRun fresh = [this, program = *program](std::string prompt, std::chrono::milliseconds limit) {
    std::vector<std::string> args = {"-p", "--output-format", "json", "--model", "opus"};
    return run_claude_once(program, std::move(args), std::move(prompt), limit, timings_);
  };
  // Both runs get this same prompt, context included. The notice's name is a literal, so the view
  // of it stays valid for the whole turn.
  co_return co_await resume_else_fresh(std::move(session_id), chat_prompt(context, message), timeout,
                                       "Session resume", std::move(resume), std::move(fresh));
}

// The session id is left unnamed because it is not used: the context travels in the prompt, so
// there is no resume and no fallback to handle.
asio::awaitable<Outcome> ClaudeAdapter::chat_on_images(std::optional<std::string>, std::string context,
                                                       std::string message, std::vector<std::string> images,
                                                       std::chrono::milliseconds timeout) const {
  const auto program = find_claude();
  if (!program) co_return std::unexpected(not_installed());
  std::string payload = build_stream_json_input_from_base64(images, chat_prompt(context, message));
  co_return co_await run_claude_with_stdin(*program, std::move(payload), timeout, timings_);
}

asio::awaitable<Outcome> ClaudeAdapter::chat_streaming(std::optional<std::string> session_id, std::string context,
                                                       std::string message, std::chrono::milliseconds timeout,
                                                       TextSender sender) const {
  TextSender held = std::move(sender);
  const auto program = find_claude_or_let_go(held);
  if (!program) co_return std::unexpected(not_installed());
  // Both runs use the same runner and differ in the session id: the resume passes the id, the
  // fresh run passes nullopt. `to` is the handle chosen by the shared turn, so neither lambda
  // captures the sender.
  StreamedResumeRun resume = [this, program = *program](std::string id, std::string prompt,
                                                      std::chrono::milliseconds limit, TextSender to) {
    return run_claude_chat_streaming(program, std::move(prompt), std::move(id), limit, std::move(to), timings_);
  };
  StreamedFreshRun fresh = [this, program = *program](std::string prompt, std::chrono::milliseconds limit,
                                                      TextSender to) {
    return run_claude_chat_streaming(program, std::move(prompt), std::nullopt, limit, std::move(to), timings_);
  };
  // `held` is given up here; the shared turn copies it for the resume and releases it at the end.
  co_return co_await resume_else_fresh_streaming(std::move(session_id), chat_prompt(context, message), timeout,
                                                 "Streaming session resume", std::move(held), std::move(resume),
                                                 std::move(fresh));
}

// As in chat_on_images, the session id is ignored and the context goes in the prompt. Since there
// is a single run, the sender moves straight to the runner and needs no second handle.
asio::awaitable<Outcome> ClaudeAdapter::chat_on_images_streaming(std::optional<std::string>, std::string context,
                                                                 std::string message, std::vector<std::string> images,
                                                                 std::chrono::milliseconds timeout,
                                                                 TextSender sender) const {
  TextSender held = std::move(sender);
  const auto program = find_claude_or_let_go(held);
  if (!program) co_return std::unexpected(not_installed());
  std::string payload = build_stream_json_input_from_base64(images, chat_prompt(context, message));
  co_return co_await run_claude_with_stdin_streaming(*program, std::move(payload), timeout, std::move(held),
                                                     timings_);
}

}  // namespace ondrel::cli::claude
