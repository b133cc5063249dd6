/*
 * Turns the frame list into image strings, drawn with markers where a frame has them.
 * `plan_frames` reduces the JSON to one work item per frame with image text, `annotate_frames`
 * runs the items as pool jobs, and each job calls `render_frame` for its own item. The jobs share
 * one `Batch`, through which a failure spares later items their rendering. The result is all
 * images in frame order, without gaps for skipped frames, or a single error.
 */
#include "server/annotate_frames.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>

#include "annotate/annotate_frame.h"
#include "core/base64.h"
#include "core/cpu_pool.h"

namespace ondrel::server {
namespace {

using FrameOutcome = std::expected<std::string, std::string>;

// Outcomes of one call, shared by the pool jobs. Each slot is written by exactly one job; the
// coroutine reads them only after the last job has finished.
struct Batch {
  std::vector<FrameWork> work;
  std::vector<FrameOutcome> outcomes;
  // Lowest position in `work` that has failed so far: later frames need not be rendered,
  // earlier ones still are, since the first failure in frame order is the one reported.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};

  void run(std::size_t k) {
    // With a failure at position 5, job 7 stops here, while job 3 still renders and may lower the
    // mark to 3. The empty error is never the one reported: a lower slot holds a real one and is
    // met first.
    if (first_failure.load(std::memory_order_relaxed) < k) {
      outcomes[k] = std::unexpected(std::string());
      return;
    }
    try {
      outcomes[k] = render_frame(work[k]);
    } catch (const std::exception& e) {
      outcomes[k] = std::unexpected("Image decode failed: " + std::string(e.what()));
    }
    if (!outcomes[k]) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      // A failed exchange reloads `seen`: with k = 4 and 6 replaced by 2 meanwhile, 4 < 2 is false
      // and the 2 stays.
      while (k < seen && !first_failure.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
      }
    }
  }
};

}  // namespace

double frame_scale(const json& frame) {
  if (!frame.is_object()) return 1;
  const double longer = std::max(core::number_member(frame, "width").value_or(1.0),
                                 core::number_member(frame, "height").value_or(1.0));
  // Only shrinks: a longer side of twice the limit gives 0.5.
  return longer <= kMaxScreenshotSide ? 1 : kMaxScreenshotSide / longer;
}

std::vector<FrameWork> plan_frames(const json& frames, std::span<const prompt::FrameMarkers> frame_markers) {
  std::vector<FrameWork> plan;
  if (!frames.is_array()) return plan;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json& frame = frames[i];
    const std::string* image_data = core::text_member(frame, "imageData");
    if (image_data == nullptr || image_data->empty()) continue;
    const std::string& text = *image_data;

    FrameWork work;
    // The position in the input, not in the plan, so that a decode error names the right frame
    // after others were skipped.
    work.index = i;
    // A data URL keeps what follows its first comma; text without a comma is taken whole as
    // base64.
    const auto comma = text.find(',');
    work.payload = comma == std::string::npos ? std::string_view(text) : std::string_view(text).substr(comma + 1);
    work.scale = frame_scale(frame);

    const std::string* id_text = core::text_member(frame, "id");
    const std::string_view id = id_text ? std::string_view(*id_text) : std::string_view();
    const auto entry = std::find_if(frame_markers.begin(), frame_markers.end(),
                                    [&](const prompt::FrameMarkers& fm) { return fm.frame_id == id; });
    if (entry != frame_markers.end()) work.markers = entry->markers;
    plan.push_back(work);
  }
  return plan;
}

std::expected<std::string, std::string> render_frame(const FrameWork& work) {
  auto decoded = core::base64_decode_strict(work.payload);
  if (!decoded) {
    return std::unexpected("Frame " + std::to_string(work.index) + " base64 decode failed: " + decoded.error());
  }
  if (work.markers.empty()) {
    return decoded;
  }
  return annotate::annotate_frame(*decoded, work.markers, work.scale);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> annotate_frames(
    const json& frames, const std::vector<prompt::FrameMarkers>& frame_markers) {
  Batch batch;
  batch.work = plan_frames(frames, frame_markers);
  // Sized before the jobs start, so that each can assign its own slot without the vector moving.
  batch.outcomes.resize(batch.work.size());
  co_await core::on_cpu_pool_each(batch.work.size(), [&batch](std::size_t k) { batch.run(k); });
  std::vector<std::string> images;
  images.reserve(batch.outcomes.size());
  for (auto& outcome : batch.outcomes) {
    if (!outcome) {
      co_return std::unexpected(std::move(outcome.error()));
    }
    images.push_back(std::move(*outcome));
  }
  co_return images;
}

}  // namespace ondrel::server
