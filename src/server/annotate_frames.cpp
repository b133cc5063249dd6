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

double number_or_one(const json& frame, const char* key) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_number() ? it->get<double>() : 1.0;
}

// Outcomes of one call, shared by the pool jobs. Each slot is written by exactly one job; the
// coroutine reads them only after the last job has finished.
struct Batch {
  std::vector<FrameWork> work;
  std::vector<FrameOutcome> outcomes;
  // Lowest position in `work` that has failed so far: later frames need not be rendered,
  // earlier ones still are, since the first failure in frame order is the one reported.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};

  void run(std::size_t k) {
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
      while (k < seen && !first_failure.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
      }
    }
  }
};

}  // namespace

double frame_scale(const json& frame) {
  if (!frame.is_object()) return 1;
  const double longer = std::max(number_or_one(frame, "width"), number_or_one(frame, "height"));
  return longer <= kMaxScreenshotSide ? 1 : kMaxScreenshotSide / longer;
}

std::vector<FrameWork> plan_frames(const json& frames, std::span<const prompt::FrameMarkers> frame_markers) {
  std::vector<FrameWork> plan;
  if (!frames.is_array()) return plan;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json& frame = frames[i];
    if (!frame.is_object()) continue;
    const auto image_data = frame.find("imageData");
    if (image_data == frame.end() || !image_data->is_string()) continue;
    const std::string& text = image_data->get_ref<const std::string&>();
    if (text.empty()) continue;

    FrameWork work;
    work.index = i;
    const auto comma = text.find(',');
    work.payload = comma == std::string::npos ? std::string_view(text) : std::string_view(text).substr(comma + 1);
    work.scale = frame_scale(frame);

    const auto id_it = frame.find("id");
    const std::string_view id = id_it != frame.end() && id_it->is_string()
                                    ? std::string_view(id_it->get_ref<const std::string&>())
                                    : std::string_view();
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
