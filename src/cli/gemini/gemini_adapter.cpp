/*
 * Turns an analysis or chat request into runs of the Gemini command-line tool and their output
 * into an Outcome. Images normally travel as "@" references in the prompt; for a release that
 * loses these they go as blocks of an ACP turn, and only a no_images answer from it leads back to
 * references. Text runs pass through run_gemini_unsettled, after which settle_session_id fills in
 * a missing session id. Chats try the stored session, then the tool's latest, and leave the choice
 * of a fresh run to resume_else_fresh. The streaming chat sends its answer whole, once a run has
 * succeeded.
 */
#include "cli/gemini/gemini_adapter.h"

#include <cstdlib>
#include <system_error>

#include "cli/chat_turn.h"
#include "cli/common/discovery.h"
#include "cli/common/temp_images.h"
#include "cli/common/tool_run.h"
#include "cli/gemini/acp_turn.h"
#include "cli/gemini/gemini_output.h"
#include "cli/gemini/release.h"
#include "cli/gemini/sandbox.h"
#include "cli/gemini/sign_in.h"
#include "cli/gemini/tool_process.h"
#include "core/deadline.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace ondrel::cli::gemini {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_gemini() { return common::find_cli_path("gemini"); }

CLIError not_installed() { return CLIError::not_installed("gemini"); }

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.string()); }

// The folder to name with "--include-directories": the parent of `path`, none for a path
// without one (empty, a root, or a bare file name).
std::optional<std::string> parent_folder(const fs::path& path) {
  // The parent of a root is the root itself, so the empty test below would not catch "/" and the
  // whole file system would be named.
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return path_text(parent);
}

void add_include_directory(std::vector<std::string>& flags, const std::optional<std::string>& folder) {
  if (!folder) return;
  flags.push_back("--include-directories");
  flags.push_back(*folder);
}

// The release of the tool when its "@" references lose the images, which then go as image
// blocks of an ACP turn.
std::optional<std::string> release_needing_acp(const fs::path& tool) {
  // A release that cannot be determined counts as one that reads references, so the callers then
  // stay with the ordinary run.
  auto release = installed_release(tool);
  if (release && !reads_image_references(*release)) return release;
  return std::nullopt;
}

void warn_screenshots_missed(const std::string& release, const std::string& reason) {
  // Both texts can carry output of the tool, so control characters are escaped to keep the warning
  // on one line.
  core::log_warn("[gemini] Gemini CLI " + core::escape_controls(release) + " did not receive the screenshots (" +
                 core::escape_controls(reason) + "); it answers from the text alone");
}

// The outcome of `run`, its answer sent whole to `to` when it succeeds.
asio::awaitable<Outcome> answer_sent(asio::awaitable<Outcome> run, TextSender& to) {
  // An awaitable starts only when awaited and can be awaited once, hence the move. `to` is held by
  // reference and must outlive this coroutine.
  auto outcome = co_await std::move(run);
  if (outcome) {
    // The answer goes out as a copy because the caller still gets the outcome with its text. A
    // failed run sends nothing, which leaves the receiver free for the answer of a later attempt.
    std::string copy = outcome->response;
    (void)co_await to.send(std::move(copy));  // a receiver that is gone changes nothing
  }
  co_return outcome;
}

}  // namespace

// One run of the tool, without the follow-up for a session id: the result's `session_id` may be
// empty, and the callers pass it to settle_session_id.
asio::awaitable<Outcome> run_gemini_unsettled(fs::path tool, std::string prompt, std::vector<std::string> flags,
                                              std::chrono::milliseconds timeout) {
  process::ProcessOptions process = gemini_process(tool);
  process.args.reserve(flags.size() + 2);
  process.args.push_back("-p");
  // The tool puts what it reads on standard input before the "-p" text, here empty.
  common::add_prompt(process, std::move(prompt), "");
  for (auto& flag : flags) process.args.push_back(std::move(flag));

  auto output = co_await common::run_tool(std::move(process), timeout);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse_gemini_json_output(*output);
}

// Keeps an id the tool reported itself; otherwise takes the newest session in the tool's listing
// as the one just used, so it belongs after the run has ended. The listing has its own limit,
// `session_list_limit`, which is not taken from the turn's timeout. `result` is changed in place
// and must outlive the await.
asio::awaitable<void> settle_session_id(fs::path tool, CLIResult& result, const GeminiOptions& options) {
  if (result.session_id) co_return;
  auto listed = co_await get_latest_session_uuid(std::move(tool), options.session_list_limit);
  result.session_id = std::move(listed);
}

asio::awaitable<Outcome> run_gemini(fs::path tool, std::string prompt, std::vector<std::string> flags,
                                    std::chrono::milliseconds timeout, GeminiOptions options) {
  // `tool` is copied here since the listing needs it again. A failed run skips the listing and
  // returns its error unchanged.
  auto outcome = co_await run_gemini_unsettled(tool, std::move(prompt), std::move(flags), timeout);
  if (outcome) co_await settle_session_id(tool, *outcome, options);
  co_return outcome;
}

// Lets through only ids that can stand as the value of "--resume": ASCII letters, digits, '-' and
// '_', with at least one character that is no digit. "3f2a-9" passes and so does "2024-01", whose
// '-' clears `all_digits`; "17" and "a b" give none.
std::optional<std::string> resumable_session_id(const std::optional<std::string>& session_id) {
  // The empty test must come before front(), which is undefined on an empty string. A leading '-'
  // could be read as another flag, and "latest" is the tool's word for its newest session, not the
  // id of one.
  if (!session_id || session_id->empty() || session_id->front() == '-' || *session_id == "latest") return std::nullopt;
  bool all_digits = true;
  for (const char c : *session_id) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-' && c != '_') return std::nullopt;
    all_digits = all_digits && digit;
  }
  if (all_digits) return std::nullopt;
  return session_id;
}

// Recognises a refused session by the tool's own wording in the error text, so a change of those
// messages would end the step to the latest session in chat_with_resume.
bool refuses_session(const CLIError& error) {
  return error.kind == CLIError::Kind::ExecutionFailed &&
         (error.text.find("Invalid session identifier") != std::string::npos ||
          error.text.find("No previous sessions found") != std::string::npos);
}

asio::awaitable<Outcome> chat_with_resume(fs::path tool, std::string prompt, std::optional<std::string> session_id,
                                          std::chrono::milliseconds timeout, GeminiOptions options) {
  if (const auto id = resumable_session_id(session_id)) {
    std::vector<std::string> flags = {"--resume", *id, "-o", "json"};
    // The prompt is copied, not moved, because the run on "latest" below needs it when this
    // session is refused.
    auto resumed = co_await run_gemini(tool, prompt, std::move(flags), timeout, options);
    // Only a refused session moves on to "latest". Any other failure, a timeout included, goes
    // back to the caller, which decides about a fresh run.
    if (resumed || !refuses_session(resumed.error())) co_return resumed;
    core::log_info("[chat] Gemini does not know session " + core::escape_controls(*id) +
                   ", resuming its latest session instead");
  } else {
    core::log_info("[chat] No Gemini session id stored for this chat, resuming its latest session");
  }
  std::vector<std::string> flags = {"--resume", "latest", "-o", "json"};
  co_return co_await run_gemini(std::move(tool), std::move(prompt), std::move(flags), timeout, std::move(options));
}

namespace {

// A fresh chat turn on images referenced in `prompt`: its answer goes to `to` as soon as it is
// read, before a missing session id takes the listing's time.
asio::awaitable<Outcome> fresh_image_chat(fs::path tool, std::string prompt, std::vector<std::string> flags,
                                          std::chrono::milliseconds timeout, GeminiOptions options, TextSender& to) {
  // The unsettled run is used because run_gemini would return only after the session listing, too
  // late for sending the answer first.
  auto outcome = co_await run_gemini_unsettled(tool, std::move(prompt), std::move(flags), timeout);
  if (!outcome) co_return outcome;
  std::string copy = outcome->response;
  (void)co_await to.send(std::move(copy));
  co_await settle_session_id(std::move(tool), *outcome, options);
  co_return outcome;
}

}  // namespace

bool GeminiAdapter::is_installed() const { return find_gemini().has_value(); }

asio::awaitable<bool> GeminiAdapter::is_authenticated() const {
  // getenv gives null for an unset variable, from which no string may be built. A variable that is
  // set but empty is still passed on, as an empty string.
  const char* key = std::getenv("GEMINI_API_KEY");
  co_return signed_in(core::home_base(), key ? std::optional<std::string>(key) : std::nullopt);
}

// Always yields a text: the active account's name, or "Authenticated" when the file is missing, is
// not UTF-8, does not parse, or has no usable "active" entry. It does not check the sign-in
// itself.
asio::awaitable<std::optional<std::string>> GeminiAdapter::account_info() const {
  const std::string fallback = "Authenticated";
  auto text = core::read_file(core::home_base() / ".gemini" / "google_accounts.json");
  if (!text || !core::is_valid_utf8(*text)) co_return fallback;
  auto accounts = core::parse_json(*text);
  if (!accounts) co_return fallback;
  const std::string* active = core::text_member(*accounts, "active");
  if (active == nullptr || active->empty()) co_return fallback;
  co_return *active;
}

asio::awaitable<Outcome> GeminiAdapter::analyze(std::vector<fs::path> image_paths, std::string prompt,
                                                std::chrono::milliseconds timeout) const {
  const auto tool = find_gemini();
  if (!tool) co_return std::unexpected(not_installed());
  std::string full_prompt;
  // Each reference ends in a space, so the prompt can follow directly: /s/a.png and /s/b.png give
  // "@/s/a.png @/s/b.png " and then the prompt.
  for (const auto& path : image_paths) {
    full_prompt += '@';
    full_prompt += path_text(path);
    full_prompt += ' ';
  }
  SandboxOptions sandbox{options_.sandbox_search_path, options_.sandbox_probe_limit, options_.sandbox_answer_lifetime};
  // Asked once, before the ways part, so that the ACP turn and the ordinary run use the same
  // sandbox decision.
  const bool sandboxed = co_await sandbox_flag_for_analysis(std::move(sandbox));

  if (const auto release = image_paths.empty() ? std::nullopt : release_needing_acp(*tool)) {
    AcpTurn turn;
    for (const auto& path : image_paths) {
      // An image that cannot be read is left out and the turn goes on with the rest.
      if (auto block = acp_image_block(path)) turn.prompt.push_back(std::move(*block));
    }
    // Uses the bare `prompt`, since the blocks replace the references, and copies it because the
    // ordinary run below may still need it.
    turn.prompt.push_back(acp_text_block(prompt));
    if (sandboxed) turn.flags.push_back("--sandbox");
    auto outcome = co_await run_acp_turn(*tool, std::move(turn), timeout);
    if (outcome) co_return std::move(*outcome);
    // A turn that failed is final. Only no_images passes this line, and then the ordinary run
    // still gets a text answer.
    if (outcome.error().kind == AcpError::Kind::failed) co_return std::unexpected(std::move(outcome.error().error));
    warn_screenshots_missed(*release, outcome.error().reason);
  }

  full_prompt += prompt;
  std::vector<std::string> flags;
  if (sandboxed) flags.push_back("--sandbox");
  flags.push_back("-o");
  flags.push_back("json");
  if (!image_paths.empty()) add_include_directory(flags, parent_folder(image_paths.front()));
  co_return co_await run_gemini(*tool, std::move(full_prompt), std::move(flags), timeout, options_);
}

asio::awaitable<Outcome> GeminiAdapter::chat(std::optional<std::string> session_id, std::string context,
                                             std::string message, std::chrono::milliseconds timeout) const {
  const auto tool = find_gemini();
  if (!tool) co_return std::unexpected(not_installed());
  // The callbacks hold their own copy of the path but reach `options_` through `this`, so the
  // adapter must outlive the awaited chat.
  ResumeRun resume = [this, tool = *tool](std::string id, std::string prompt, std::chrono::milliseconds limit) {
    return chat_with_resume(tool, std::move(prompt), std::move(id), limit, options_);
  };
  FreshRun fresh = [this, tool = *tool](std::string prompt, std::chrono::milliseconds limit) {
    std::vector<std::string> flags = {"-o", "json"};
    return run_gemini(tool, std::move(prompt), std::move(flags), limit, options_);
  };
  co_return co_await resume_else_fresh(std::move(session_id), chat_prompt(context, message), timeout,
                                       "Gemini session resume", std::move(resume), std::move(fresh));
}

asio::awaitable<Outcome> GeminiAdapter::chat_on_images_streaming(std::optional<std::string> session_id,
                                                                 std::string context, std::string message,
                                                                 std::vector<std::string> images,
                                                                 std::chrono::milliseconds timeout,
                                                                 TextSender sender) const {
  // The helper coroutines below use this by reference, which holds because this frame awaits them
  // before it ends.
  TextSender held = std::move(sender);
  const auto tool = find_gemini();
  if (!tool) co_return std::unexpected(not_installed());

  // Lives in this frame, so the folder goes on every way out, abandonment included.
  auto created = common::TempImageManager::create();
  if (!created) co_return std::unexpected(CLIError::execution_failed(created.error()));
  common::TempImageManager temp_images = std::move(*created);

  std::string references;
  std::optional<fs::path> first_saved;
  std::vector<fs::path> saved_images;
  for (std::size_t index = 0; index < images.size(); ++index) {
    auto saved = temp_images.save_image(images[index], index);
    if (!saved) continue;  // left out without a message; its index stays unused
    saved_images.push_back(*saved);
    // The space goes before every reference but the first one saved, not the first index: if image
    // 0 fails and 1 and 2 are saved, the text still starts with "@".
    if (!first_saved) {
      first_saved = *saved;
    } else {
      references += ' ';
    }
    references += '@';
    references += path_text(*saved);
  }
  // With no image saved, `references` is empty and the context and the question are simply four
  // line breaks apart.
  std::string prompt = context;
  prompt += "\n\n";
  prompt += references;
  prompt += "\n\nUser question:\n";
  prompt += message;

  if (const auto release = saved_images.empty() ? std::nullopt : release_needing_acp(*tool)) {
    // The same prompt, with the images in place of their references.
    AcpTurn turn;
    turn.prompt.push_back(acp_text_block(context + "\n\n"));
    for (const auto& path : saved_images) {
      if (auto block = acp_image_block(path)) turn.prompt.push_back(std::move(*block));
    }
    turn.prompt.push_back(acp_text_block("\n\nUser question:\n" + message));
    if (session_id) {
      // An id that is not resumable leaves `load_session` empty, which makes the turn open a new
      // session.
      turn.load_session = resumable_session_id(session_id);
      if (!turn.load_session) {
        core::log_info("[chat] No Gemini session id stored for this chat, asking in a new session with the whole context");
      }
    }
    // One limit for the turn, the fallback included; a stored session the tool cannot load is
    // already let go inside the turn, so any other failure is the turn's own.
    const auto deadline = core::deadline_after(timeout);
    // `turn` is copied because a second attempt may need its prompt and flags again.
    auto outcome = co_await run_acp_turn(*tool, turn, timeout);
    if (!outcome && outcome.error().kind == AcpError::Kind::failed && turn.load_session &&
        session_refused(outcome.error().error)) {
      // The second attempt gets only what remains: with a timeout of 300000 ms and a refusal after
      // 20000 ms, `left` is 280000. The cast drops fractions, so less than one millisecond counts
      // as none.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::unexpected(CLIError::timeout(timeout));
      core::log_info("[chat] Gemini session resume with images failed (" + outcome.error().error.display() +
                     "), falling back");
      // Without a session to load, the same prompt is asked in a new session.
      turn.load_session.reset();
      outcome = co_await run_acp_turn(*tool, std::move(turn), left);
      if (!outcome && outcome.error().kind == AcpError::Kind::failed &&
          outcome.error().error.kind == CLIError::Kind::Timeout) {
        // The second attempt reports its own shorter limit, 280000 in the example above; the
        // caller is told the 300000 it asked for.
        outcome.error().error.limit = timeout;
      }
    }
    if (outcome) {
      std::string copy = outcome->response;
      (void)co_await held.send(std::move(copy));
      co_return std::move(*outcome);
    }
    // Either attempt may have ended in no_images; that alone goes on to the run with references,
    // for which `prompt` and `session_id` are still whole.
    if (outcome.error().kind == AcpError::Kind::failed) co_return std::unexpected(std::move(outcome.error().error));
    warn_screenshots_missed(*release, outcome.error().reason);
  }

  std::vector<std::string> flags = {"-o", "json"};
  // All images were saved by the one manager, so the folder of the first serves for the others.
  if (first_saved) add_include_directory(flags, parent_folder(*first_saved));
  // Capturing by reference works because the callbacks are used only while this frame is suspended
  // in the final await.
  ResumeRun resume = [&](std::string id, std::string resume_prompt, std::chrono::milliseconds limit) {
    return answer_sent(chat_with_resume(*tool, std::move(resume_prompt), std::move(id), limit, options_), held);
  };
  FreshRun fresh = [&](std::string fresh_prompt, std::chrono::milliseconds limit) {
    // Moves `flags` out, so this callback is good for one call.
    return fresh_image_chat(*tool, std::move(fresh_prompt), std::move(flags), limit, options_, held);
  };
  ResumeNote note = [](const CLIError& error) {
    core::log_info("[chat] Gemini session resume with images failed (" + error.display() + "), falling back");
  };
  co_return co_await resume_else_fresh(std::move(session_id), std::move(prompt), timeout, std::move(note),
                                       std::move(resume), std::move(fresh));
}

}  // namespace ondrel::cli::gemini
