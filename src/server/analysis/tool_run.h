#pragma once
// What the two ways of running the tool hand back to the pipeline, and the single-pass run
// used for every tool that offers no two-pass analysis.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/adapter.h"
#include "core/json.h"
#include "jobs/job.h"

namespace ondrel::server {

// A successful tool run. `merged` is set by the two-pass run: the joined answer as a value,
// which the pipeline takes as the result instead of reading it back out of a text (one holding
// a Markdown fence would otherwise be cut apart); `result.response` is then empty.
struct ToolAnswer {
  cli::CLIResult result;
  std::optional<json> merged;
  std::size_t merged_length = 0;  // the length of merged's compact dump

  // The length of the answer as text, for the log.
  std::size_t output_length() const { return merged ? merged_length : result.response.size(); }
};
using ToolOutcome = std::expected<ToolAnswer, cli::CLIError>;

// "data:image/jpeg;base64," followed by the bytes in base64; every image handed to a tool is
// labelled JPEG.
std::string jpeg_data_url(std::string_view bytes);

// The images as data URLs, in order, encoded on core::cpu_pool().
boost::asio::awaitable<std::vector<std::string>> jpeg_data_urls(std::vector<std::string> images);

// One combined prompt with the images saved as frame_<i>.jpg in a temporary folder that is
// removed as soon as the tool call has returned (and on every other exit). The outer error is
// a failure before the tool ran: "IO_ERROR" (no folder) or "IMAGE_ERROR" (an image not
// written); the inner outcome is the tool's.
boost::asio::awaitable<std::expected<ToolOutcome, jobs::JobError>> run_single_pass(
    std::shared_ptr<const json> data, std::optional<std::string> lang, std::vector<std::string> images,
    std::shared_ptr<const cli::CLIAdapter> adapter, std::chrono::milliseconds timeout);

}  // namespace ondrel::server
