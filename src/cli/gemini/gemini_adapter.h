#pragma once
// The adapter for Gemini CLI (tool id "gemini", executable `gemini`). Every prompt runs as a
// child of its own with the prompt on the command line ("-p <prompt> -o json"), or, when it
// does not fit one argument, on standard input after an empty "-p" (the tool puts what it
// reads there before the "-p" text, so the prompt arrives whole). Images reach the tool as
// "@<path>" references to files in a temporary folder named with "--include-directories",
// except with the releases that read such references without their images (release.h):
// those get them as image blocks of one turn in the tool's Agent Client Protocol mode
// (acp_turn.h), and where that mode cannot take them the run goes by reference and the log
// says the screenshots were not received. A chat turn with a session asks the tool to resume
// that session (its latest one only when the stored id is missing or the tool does not know
// it) and, when that fails, asks once more in a fresh run with the whole context. The health
// facts come from the files under ~/.gemini.
//
// Holds only its options (the agent's own unless a test changes them), so it is safe for
// concurrent use.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/adapter.h"
#include "cli/gemini/sandbox.h"
#include "cli/gemini/session_list.h"

namespace ondrel::cli::gemini {

struct GeminiOptions {
  // The `--list-sessions` run that supplies a missing session id.
  std::chrono::milliseconds session_list_limit = kSessionListLimit;
  // Where an analysis looks for the commands of the tool's sandbox (sandbox.h); unset: the
  // PATH the tool runs with.
  std::optional<std::string> sandbox_search_path;
  // How long the sandbox's engine may take to answer, and how long its answer is kept.
  std::chrono::milliseconds sandbox_probe_limit = kSandboxProbeLimit;
  std::chrono::milliseconds sandbox_answer_lifetime = kSandboxAnswerLifetime;
};

class GeminiAdapter final : public CLIAdapter {
 public:
  explicit GeminiAdapter(GeminiOptions options = {}) : options_(std::move(options)) {}

  std::string name() const override { return "Gemini CLI"; }
  std::string display_name() const override { return "Gemini"; }
  bool is_installed() const override;
  // As the tool judges it (sign_in.h): usable Google credentials in ~/.gemini/oauth_creds.json,
  // or an API key.
  boost::asio::awaitable<bool> is_authenticated() const override;
  // "active" of ~/.gemini/google_accounts.json when it is a non-empty text, else
  // "Authenticated"; never absent.
  boost::asio::awaitable<std::optional<std::string>> account_info() const override;

  // "@<path> " for each image, then the prompt; run with "--sandbox" when the sandbox can
  // start (sandbox.h) and "--include-directories" <folder of the first image>. With a release
  // that needs it: an ACP turn of the images, then the prompt (with "--sandbox" likewise).
  boost::asio::awaitable<Outcome> analyze(std::vector<std::filesystem::path> image_paths, std::string prompt,
                                          std::chrono::milliseconds timeout) const override;
  // With a session id: the resumed run (chat_with_resume), then on failure a notice on
  // standard error and one fresh run.
  boost::asio::awaitable<Outcome> chat(std::optional<std::string> session_id, std::string context,
                                       std::string message, std::chrono::milliseconds timeout) const override;
 protected:
  // The images are saved to a temporary folder (one that fails to save is left out),
  // referenced in the prompt, and the answer is sent once whole; a failed resume is noted in
  // the log ("[chat] ...") before the fresh run. With a release that needs it: an ACP turn
  // with the images in place of their references, continuing the stored session when the
  // tool can load it, else in a new session.
  boost::asio::awaitable<Outcome> chat_on_images_streaming(std::optional<std::string> session_id,
                                                           std::string context, std::string message,
                                                           std::vector<std::string> images,
                                                           std::chrono::milliseconds timeout,
                                                           TextSender sender) const override;

 private:
  GeminiOptions options_;
};

// One tool run without the session listing: "-p", prompt, then `flags`, as run_gemini.
boost::asio::awaitable<Outcome> run_gemini_unsettled(std::filesystem::path tool, std::string prompt,
                                                     std::vector<std::string> flags, std::chrono::milliseconds timeout);

// A result without a session id takes the one of the session listing (none when it has none).
boost::asio::awaitable<void> settle_session_id(std::filesystem::path tool, CLIResult& result,
                                               const GeminiOptions& options);

// One tool run: "-p", prompt, then `flags`; working folder ~/.ondrel/workspace, PATH from
// build_full_path, GEMINI_CLI_TRUST_WORKSPACE=true unless the agent's environment sets it
// (today's releases refuse to run in a folder the user has not trusted, and the working
// folder is our own), standard input inherited, killed when abandoned or past `timeout`. A
// prompt that does not fit one argument goes as "-p", "" with the prompt written to a piped
// standard input. A success without a session id takes the one of the session listing.
boost::asio::awaitable<Outcome> run_gemini(std::filesystem::path tool, std::string prompt,
                                           std::vector<std::string> flags, std::chrono::milliseconds timeout,
                                           GeminiOptions options = {});

// The id "--resume" can be given: the stored one when it is the tool's kind of id (letters,
// digits, "-" and "_", not starting with "-", not all digits, which the tool takes for a
// position in its list, and not "latest").
std::optional<std::string> resumable_session_id(const std::optional<std::string>& session_id);

// Whether a failed run is the tool refusing the session asked for (an id it does not know).
bool refuses_session(const CLIError& error);

// The resumed run: "-p", prompt, "--resume", the stored session id, "-o", "json". Where the
// id is missing or not resumable, or the tool refuses it, the log says so and the run asks
// for "--resume", "latest" instead.
boost::asio::awaitable<Outcome> chat_with_resume(std::filesystem::path tool, std::string prompt,
                                                 std::optional<std::string> session_id,
                                                 std::chrono::milliseconds timeout, GeminiOptions options = {});

}  // namespace ondrel::cli::gemini
