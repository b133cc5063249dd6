#include "server/annotate_frames.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "annotate/annotate_frame.h"
#include "core/base64.h"
#include "core/cpu_pool.h"
#include "core/hand_back.h"

namespace ondrel::server {
namespace {

using FrameOutcome = std::expected<std::string, std::string>;

// Outcomes of one call, shared by the pool jobs. Each slot is written by exactly one job; the
// coroutine reads them only after the last job has finished.
struct Batch {
  std::vector<FrameWork> work;
  std::vector<FrameOutcome> outcomes;
  std::atomic<std::size_t> remaining{0};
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

// Posts every frame of the batch to the CPU pool and completes, on the awaiting coroutine's
// executor, once all of them are done.
auto render_on_cpu_pool(std::shared_ptr<Batch> batch) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<Batch> batch) {
        // Runs the coroutine's continuation on its own executor, never on the pool.
        auto back = std::make_shared<core::HandBack<decltype(handler)>>(std::move(handler));
        batch->remaining.store(batch->work.size());
        for (std::size_t k = 0; k < batch->work.size(); ++k) {
          boost::asio::post(core::cpu_pool(), [batch, back, k] {
            batch->run(k);
            if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) std::move(*back).post();
          });
        }
      },
      boost::asio::use_awaitable, std::move(batch));
}

}  // namespace

double frame_scale(const json& frame) {
  if (!frame.is_object()) return 1;
  const double longer = std::max(core::number_member(frame, "width").value_or(1.0),
                                 core::number_member(frame, "height").value_or(1.0));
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
    work.index = i;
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
  auto batch = std::make_shared<Batch>();
  batch->work = plan_frames(frames, frame_markers);
  batch->outcomes.resize(batch->work.size());
  if (!batch->work.empty()) {
    co_await render_on_cpu_pool(batch);
  }
  std::vector<std::string> images;
  images.reserve(batch->outcomes.size());
  for (auto& outcome : batch->outcomes) {
    if (!outcome) {
      co_return std::unexpected(std::move(outcome.error()));
    }
    images.push_back(std::move(*outcome));
  }
  co_return images;
}

}  // namespace ondrel::server
