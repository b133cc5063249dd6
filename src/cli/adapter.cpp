/*
 * Holds the fallback behaviour an adapter inherits when its tool lacks a feature. Streaming calls
 * fall back to their plain counterparts, and image chats fall back to text chats. The two public
 * image-chat methods are not virtual: they choose the path by whether images are present, then
 * time the turn and log a failure. Senders travel down with the call and are released before the
 * result reaches the caller.
 */
#include "cli/adapter.h"

#include "cli/common/temp_images.h"
#include "core/base64.h"

namespace ondrel::cli {
namespace asio = boost::asio;

asio::awaitable<std::optional<json>> CLIAdapter::token_info() const { co_return std::nullopt; }

asio::awaitable<std::optional<json>> CLIAdapter::usage_info() const { co_return std::nullopt; }

asio::awaitable<Outcome> CLIAdapter::analyze_with_base64_streaming(std::vector<std::string> images, std::string prompt,
                                                                   std::chrono::milliseconds timeout, GrowthSender sender) const {
  // A coroutine's parameters live as long as its frame, which can outlast the result. Moving the
  // sender into a local ties it to the body, so it is also released when the call throws or is
  // abandoned.
  GrowthSender held = std::move(sender);
  auto outcome = co_await analyze_with_base64(std::move(images), std::move(prompt), timeout);
  // Released before co_return, so the receiver can see the end of the stream before the awaiting
  // caller resumes.
  held.reset();
  co_return outcome;
}

namespace {

// The concrete type behind SharedImages for adapters that keep the default preparation;
// analyze_prepared_streaming casts back to it.
struct DataUrlImages final : StreamingImages {
  std::vector<std::string> data_urls;
};

}  // namespace

// Yields one URL per image in the order given; an empty list gives an empty set, not a null
// pointer. For an image typed image/jpeg, the leading bytes FF D8 FF become
// "data:image/jpeg;base64,/9j/".
SharedImages CLIAdapter::prepare_streaming_images(const std::vector<std::string>& jpeg_images) const {
  auto prepared = std::make_shared<DataUrlImages>();
  prepared->data_urls.reserve(jpeg_images.size());
  for (const auto& image : jpeg_images) {
    prepared->data_urls.push_back("data:" + std::string(common::image_media_type(image, "image/jpeg")) + ";base64," +
                                  core::base64_encode(image));
  }
  return prepared;
}

asio::awaitable<Outcome> CLIAdapter::analyze_prepared_streaming(SharedImages images, std::string prompt,
                                                                std::chrono::milliseconds timeout,
                                                                GrowthSender sender) const {
  // `images` must not be null, and a set of another type makes the cast throw std::bad_cast, so an
  // adapter that overrides prepare_streaming_images must override this method too. The reference
  // stays valid across the await because the shared pointer lives in the coroutine frame. The list
  // is const and is copied into the call, which leaves the set intact for the next pass.
  const auto& prepared = dynamic_cast<const DataUrlImages&>(*images);
  co_return co_await analyze_with_base64_streaming(prepared.data_urls, std::move(prompt), timeout, std::move(sender));
}

// The refusal is an ordinary error result, not an exception. An adapter that overrides neither
// this nor analyze_with_base64_streaming gives the same error from both.
asio::awaitable<Outcome> CLIAdapter::analyze_with_base64(std::vector<std::string>, std::string,
                                                              std::chrono::milliseconds) const {
  co_return std::unexpected(CLIError::execution_failed("analyze_with_base64 not supported for this adapter"));
}

asio::awaitable<Outcome> CLIAdapter::chat_with_images(std::optional<std::string> session_id, std::string context,
                                                      std::string message, std::vector<std::string> images,
                                                      std::chrono::milliseconds timeout) const {
  const auto started = std::chrono::steady_clock::now();
  // Two statements: GCC 12 miscompiles a co_await in each branch of a conditional.
  Outcome outcome;
  // Both branches reach virtual methods, so an adapter's own chat or chat_on_images runs while the
  // timing and logging stay here.
  if (images.empty()) {
    outcome = co_await chat(std::move(session_id), std::move(context), std::move(message), timeout);
  } else {
    outcome = co_await chat_on_images(std::move(session_id), std::move(context), std::move(message), std::move(images),
                                      timeout);
  }
  // The fallbacks call chat, never this wrapper, so a failed turn is logged here once. A direct
  // call to chat bypasses this log.
  if (!outcome) log_failed_run(name(), "chat", outcome.error(), std::chrono::steady_clock::now() - started);
  co_return outcome;
}

asio::awaitable<Outcome> CLIAdapter::chat_on_images(std::optional<std::string> session_id, std::string context,
                                                    std::string message, std::vector<std::string>,
                                                    std::chrono::milliseconds timeout) const {
  co_return co_await chat(std::move(session_id), std::move(context), std::move(message), timeout);
}

asio::awaitable<Outcome> CLIAdapter::chat_streaming(std::optional<std::string> session_id, std::string context,
                                                    std::string message, std::chrono::milliseconds timeout,
                                                    TextSender sender) const {
  TextSender held = std::move(sender);
  auto outcome = co_await chat(std::move(session_id), std::move(context), std::move(message), timeout);
  if (outcome) {
    // The response is copied because `outcome` is still returned whole after the send has consumed
    // its text.
    std::string copy = outcome->response;
    (void)co_await held.send(std::move(copy));  // a receiver that is gone changes nothing
  }
  // Reached after a failed chat too: the receiver then sees the stream end without a message, and
  // the error travels in the outcome.
  held.reset();
  co_return outcome;
}

asio::awaitable<Outcome> CLIAdapter::chat_with_images_streaming(std::optional<std::string> session_id,
                                                                std::string context, std::string message,
                                                                std::vector<std::string> images,
                                                                std::chrono::milliseconds timeout,
                                                                TextSender sender) const {
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome;
  // Exactly one branch runs, so the sender and the other arguments are moved from only once.
  if (images.empty()) {
    outcome = co_await chat_streaming(std::move(session_id), std::move(context), std::move(message), timeout,
                                      std::move(sender));
  } else {
    outcome = co_await chat_on_images_streaming(std::move(session_id), std::move(context), std::move(message),
                                                std::move(images), timeout, std::move(sender));
  }
  // Covers failures from either path. A receiver that went away is not one of them in the default
  // chat_streaming, which ignores the result of its send.
  if (!outcome) log_failed_run(name(), "streamed chat", outcome.error(), std::chrono::steady_clock::now() - started);
  co_return outcome;
}

asio::awaitable<Outcome> CLIAdapter::chat_on_images_streaming(std::optional<std::string> session_id,
                                                              std::string context, std::string message,
                                                              std::vector<std::string>, std::chrono::milliseconds timeout,
                                                              TextSender sender) const {
  // The unnamed image list is dropped here, so an adapter whose tool can read images has to
  // override this method for them to reach it.
  co_return co_await chat_streaming(std::move(session_id), std::move(context), std::move(message), timeout,
                                    std::move(sender));
}

}  // namespace ondrel::cli
