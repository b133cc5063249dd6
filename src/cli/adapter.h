#pragma once
// The one interface through which the system talks to an AI command-line tool, with one
// implementation per tool (claude/, gemini/, codex/). Adapters are stateless: every call
// depends only on its arguments, the file system and the tool's child processes, so one
// adapter may serve many tasks and threads at once.
//
// Asynchronous operations are coroutines: nothing runs before the caller awaits the returned
// awaitable, and destroying it before it completes abandons the call (its child processes
// are killed, its temporary files removed, its channel sender released). The adapter must
// outlive every operation started on it; arguments are taken by value so a spawned operation
// owns what it needs.
//
// The fact operations (name to usage_info) never fail: a missing tool, file or key gives
// false or absent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "cli/text_channel.h"
#include "core/json.h"

namespace ondrel::cli {

using Outcome = std::expected<CLIResult, CLIError>;

// The screenshots of one analysis made ready once for all of its streaming calls (its two
// passes): every call hands the tool the same bytes, shared, never copied. Made by
// CLIAdapter::prepare_streaming_images and read only by the adapter that made them.
class StreamingImages {
 public:
  virtual ~StreamingImages() = default;
};
using SharedImages = std::shared_ptr<const StreamingImages>;

class CLIAdapter {
 public:
  virtual ~CLIAdapter() = default;

  virtual std::string name() const = 0;          // "Claude Code", "Gemini CLI", "Codex CLI"
  virtual std::string display_name() const = 0;  // "Claude", "Gemini", "ChatGPT"
  virtual bool is_installed() const = 0;
  virtual boost::asio::awaitable<bool> is_authenticated() const = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> account_info() const = 0;
  // Default: absent.
  virtual boost::asio::awaitable<std::optional<json>> token_info() const;
  // Default: absent.
  virtual boost::asio::awaitable<std::optional<json>> usage_info() const;

  // Whether an analysis runs as two streaming passes (journey and insights, each through
  // analyze_with_base64_streaming) instead of one combined prompt through analyze.
  // Default: false.
  virtual bool offers_two_pass_analysis() const { return false; }

  virtual boost::asio::awaitable<Outcome> analyze(std::vector<std::filesystem::path> image_paths, std::string prompt,
                                                  std::chrono::milliseconds timeout) const = 0;
  // The answer so far goes to `sender` as it grows. Default: analyze_with_base64, sending
  // nothing; the sender is released when it ends.
  virtual boost::asio::awaitable<Outcome> analyze_with_base64_streaming(std::vector<std::string> images,
                                                                        std::string prompt, std::chrono::milliseconds timeout,
                                                                        GrowthSender sender) const;
  // The JPEG images made ready for analyze_prepared_streaming; CPU work, for core::cpu_pool().
  // Default: their data URLs ("data:image/jpeg;base64,...").
  virtual SharedImages prepare_streaming_images(const std::vector<std::string>& jpeg_images) const;
  // analyze_with_base64_streaming on images this adapter prepared; the tool gets what it would
  // get from their data URLs. Default: analyze_with_base64_streaming on the data URLs.
  virtual boost::asio::awaitable<Outcome> analyze_prepared_streaming(SharedImages images, std::string prompt,
                                                                     std::chrono::milliseconds timeout,
                                                                     GrowthSender sender) const;
  // Default: "analyze_with_base64 not supported for this adapter".
  virtual boost::asio::awaitable<Outcome> analyze_with_base64(std::vector<std::string> images, std::string prompt,
                                                              std::chrono::milliseconds timeout) const;
  // `session_id` absent: a fresh conversation (an empty id counts as present).
  virtual boost::asio::awaitable<Outcome> chat(std::optional<std::string> session_id, std::string context,
                                               std::string message, std::chrono::milliseconds timeout) const = 0;
  // Without images: chat. With images: chat_on_images.
  boost::asio::awaitable<Outcome> chat_with_images(std::optional<std::string> session_id, std::string context,
                                                   std::string message, std::vector<std::string> images,
                                                   std::chrono::milliseconds timeout) const;
  // Default: chat, then its whole answer as one message (waiting for room; a receiver that is
  // gone is ignored); nothing is sent when the chat fails.
  virtual boost::asio::awaitable<Outcome> chat_streaming(std::optional<std::string> session_id, std::string context,
                                                         std::string message, std::chrono::milliseconds timeout,
                                                         TextSender sender) const;
  // Without images: chat_streaming. With images: chat_on_images_streaming.
  boost::asio::awaitable<Outcome> chat_with_images_streaming(std::optional<std::string> session_id,
                                                             std::string context, std::string message,
                                                             std::vector<std::string> images,
                                                             std::chrono::milliseconds timeout,
                                                             TextSender sender) const;

 protected:
  // A chat turn that carries at least one image. Default: chat, the images ignored.
  virtual boost::asio::awaitable<Outcome> chat_on_images(std::optional<std::string> session_id, std::string context,
                                                         std::string message, std::vector<std::string> images,
                                                         std::chrono::milliseconds timeout) const;
  // The same, streamed. Default: chat_streaming, the images ignored.
  virtual boost::asio::awaitable<Outcome> chat_on_images_streaming(std::optional<std::string> session_id,
                                                                   std::string context, std::string message,
                                                                   std::vector<std::string> images,
                                                                   std::chrono::milliseconds timeout,
                                                                   TextSender sender) const;
};

}  // namespace ondrel::cli
