#pragma once
// The adapter for Claude Code (tool id "claude", executable `claude`). Every operation looks
// the tool up afresh; runs with images and all streaming runs go through the runners of
// run.h and streaming.h. A chat turn first resumes the tool's own conversation when a session
// id is known and, when that fails, asks again in a fresh conversation that carries the whole
// chat context, noting the fallback on standard error.
//
// Holds only its time limits (the agent's own unless a test shortens them), so it
// is safe for concurrent use.

#include <optional>
#include <string>

#include "cli/adapter.h"
#include "cli/claude/run.h"

namespace ondrel::cli::claude {

class ClaudeAdapter final : public CLIAdapter {
 public:
  explicit ClaudeAdapter(ClaudeTimings timings = {}) : timings_(timings) {}

  std::string name() const override { return "Claude Code"; }
  std::string display_name() const override { return "Claude"; }
  bool is_installed() const override;
  boost::asio::awaitable<bool> is_authenticated() const override;
  boost::asio::awaitable<std::optional<std::string>> account_info() const override;
  boost::asio::awaitable<std::optional<json>> token_info() const override;
  boost::asio::awaitable<std::optional<json>> usage_info() const override;
  bool offers_two_pass_analysis() const override { return true; }

  boost::asio::awaitable<Outcome> analyze(std::vector<std::filesystem::path> image_paths, std::string prompt,
                                          std::chrono::milliseconds timeout) const override;
  boost::asio::awaitable<Outcome> analyze_with_base64_streaming(std::vector<std::string> images, std::string prompt,
                                                                std::chrono::milliseconds timeout,
                                                                GrowthSender sender) const override;
  // The images' part of the stream-json message, built once (stream_json_jpeg_images_head).
  SharedImages prepare_streaming_images(const std::vector<std::string>& jpeg_images) const override;
  boost::asio::awaitable<Outcome> analyze_prepared_streaming(SharedImages images, std::string prompt,
                                                             std::chrono::milliseconds timeout,
                                                             GrowthSender sender) const override;
  boost::asio::awaitable<Outcome> analyze_with_base64(std::vector<std::string> images, std::string prompt,
                                                      std::chrono::milliseconds timeout) const override;
  boost::asio::awaitable<Outcome> chat(std::optional<std::string> session_id, std::string context,
                                       std::string message, std::chrono::milliseconds timeout) const override;
  boost::asio::awaitable<Outcome> chat_streaming(std::optional<std::string> session_id, std::string context,
                                                 std::string message, std::chrono::milliseconds timeout,
                                                 TextSender sender) const override;

  // `claude auth status` (PATH from build_full_path, at most 5 s, left running after that):
  // the JSON it prints, or absent on any failure.
  boost::asio::awaitable<std::optional<json>> get_auth_status() const;

  // The resumed one-shot chat run: "-p", "--resume", <id>, "--output-format", "json",
  // "--allowedTools", "", "--model", "opus", the prompt on standard input.
  boost::asio::awaitable<Outcome> chat_with_resume(std::filesystem::path program, std::string session_id,
                                                   std::string prompt, std::chrono::milliseconds timeout) const;

 protected:
  // The images and the chat prompt as one stream-json message, in a fresh conversation.
  boost::asio::awaitable<Outcome> chat_on_images(std::optional<std::string> session_id, std::string context,
                                                 std::string message, std::vector<std::string> images,
                                                 std::chrono::milliseconds timeout) const override;
  boost::asio::awaitable<Outcome> chat_on_images_streaming(std::optional<std::string> session_id,
                                                           std::string context, std::string message,
                                                           std::vector<std::string> images,
                                                           std::chrono::milliseconds timeout,
                                                           TextSender sender) const override;

 private:
  ClaudeTimings timings_;
};

}  // namespace ondrel::cli::claude
