#include "server/analysis/tool_run.h"

#include <filesystem>

#include "cli/common/temp_images.h"
#include "core/cpu_pool.h"
#include "prompt/prompts.h"

namespace ondrel::server {
namespace asio = boost::asio;

namespace {

using SavedImages = std::expected<std::vector<std::filesystem::path>, jobs::JobError>;

// Writes every image as the bytes the tool reads (a data URL would only be decoded again),
// all at once on the CPU pool; the error is that of the first image, in order, not written.
asio::awaitable<SavedImages> save_images(cli::common::TempImageManager& folder, const std::vector<std::string>& images) {
  std::vector<std::expected<std::filesystem::path, std::string>> saved(images.size());
  co_await core::on_cpu_pool_each(images.size(), [&](std::size_t i) { saved[i] = folder.save_jpeg(images[i], i); });
  std::vector<std::filesystem::path> paths;
  paths.reserve(images.size());
  for (auto& path : saved) {
    if (!path) co_return std::unexpected(jobs::JobError{std::string(jobs::error_kind::image_error), path.error()});
    paths.push_back(std::move(*path));
  }
  co_return paths;
}

}  // namespace

asio::awaitable<std::expected<ToolOutcome, jobs::JobError>> run_single_pass(ToolCall call,
                                                                             std::shared_ptr<const json> data,
                                                                             std::optional<std::string> lang) {
  auto folder = cli::common::TempImageManager::create();
  if (!folder) co_return std::unexpected(jobs::JobError{std::string(jobs::error_kind::io_error), folder.error()});

  SavedImages paths = co_await save_images(*folder, call.images);
  if (!paths) {
    folder->cleanup();
    co_return std::unexpected(std::move(paths.error()));
  }
  call.images = {};  // the files hold them now; no need to keep a second copy through the tool run

  std::optional<std::string_view> lang_view;
  if (lang) lang_view = *lang;
  std::string prompt = prompt::build_prompt(*data, lang_view).text;
  const auto started = std::chrono::steady_clock::now();
  cli::Outcome outcome = co_await call.adapter->analyze(std::move(*paths), std::move(prompt), call.timeout);
  folder->cleanup();
  if (!outcome) {
    cli::log_failed_run(call.adapter->name(), "analysis pass", outcome.error(), std::chrono::steady_clock::now() - started);
    co_return ToolOutcome(std::unexpected(std::move(outcome.error())));
  }
  co_return ToolOutcome(ToolAnswer{std::move(*outcome), std::nullopt});
}

}  // namespace ondrel::server
