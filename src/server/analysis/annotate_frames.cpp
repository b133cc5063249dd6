#include "server/analysis/annotate_frames.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "annotate/annotate_frame.h"
#include "annotate/codec.h"
#include "core/base64.h"
#include "core/cpu_pool.h"
#include "core/task.h"

namespace ondrel::server {
namespace {

using FrameOutcome = std::expected<std::string, std::string>;

// Outcomes of one call, shared by the pool jobs and the frame tasks. Each slot is written by
// exactly one of them at a time; the coroutine reads them only after the last has finished.
struct Batch {
  std::vector<FrameWork> work;
  std::vector<FrameOutcome> outcomes;
  // The screenshot bytes of a frame with markers, between its two steps.
  std::vector<std::string> screenshots;
  // The RGBA bytes decoding a frame's screenshot takes (0: its header cannot be used, and the
  // decode fails before it allocates).
  std::vector<std::uint64_t> pixel_bytes;
  // Lowest position in `work` that has failed so far: later frames need not be rendered,
  // earlier ones still are, since the first failure in frame order is the one reported.
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};

  explicit Batch(std::vector<FrameWork> frames)
      : work(std::move(frames)), outcomes(work.size()), screenshots(work.size()), pixel_bytes(work.size(), 0) {}

  bool skipped(std::size_t k) {
    if (first_failure.load(std::memory_order_relaxed) >= k) return false;
    outcomes[k] = std::unexpected(std::string());
    return true;
  }

  void settle(std::size_t k) {
    if (outcomes[k]) return;
    std::size_t seen = first_failure.load(std::memory_order_relaxed);
    while (k < seen && !first_failure.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
    }
  }

  // First step, on the pool: the base64 decode, which finishes a frame without markers, and
  // for the others the size of the picture from its header.
  void prepare(std::size_t k) {
    if (skipped(k)) return;
    auto decoded = decode_frame(work[k]);
    if (!decoded || work[k].markers.empty()) {
      outcomes[k] = std::move(decoded);
      settle(k);
      return;
    }
    if (auto size = annotate::read_image_size(*decoded); size && size->rgba_bytes() <= annotate::kMaxRgbaBytes) {
      pixel_bytes[k] = size->rgba_bytes();
    }
    screenshots[k] = std::move(*decoded);
    // Nothing to decode: it fails at once, as any undecodable screenshot, with no share.
    if (screenshots[k].empty()) render(k);
  }

  bool needs_pixels(std::size_t k) const { return !work[k].markers.empty() && outcomes[k].has_value() && !screenshots[k].empty(); }

  // Second step, on the pool, within the frame's share of the decode budget.
  void render(std::size_t k) {
    if (skipped(k)) return;
    try {
      outcomes[k] = annotate::annotate_frame(screenshots[k], work[k].markers, work[k].scale);
    } catch (const std::exception& e) {
      outcomes[k] = std::unexpected("Image decode failed: " + std::string(e.what()));
    }
    std::string().swap(screenshots[k]);
    settle(k);
  }
};

// One frame's decode: it waits for its share of the budget (suspended, holding no thread),
// then decodes, draws and encodes on the pool and gives the share back.
boost::asio::awaitable<void> render_within_budget(std::shared_ptr<Batch> batch, std::size_t k,
                                                  core::MemoryBudget budget) {
  if (batch->skipped(k)) co_return;
  core::MemoryShare share = co_await budget.acquire(batch->pixel_bytes[k]);
  co_await core::on_cpu_pool([&] { batch->render(k); });
}

}  // namespace

core::MemoryBudget& decode_budget() {
  static core::MemoryBudget budget(kDecodeBudgetBytes);
  return budget;
}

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

std::expected<std::string, std::string> decode_frame(const FrameWork& work) {
  auto decoded = core::base64_decode_strict(work.payload);
  if (!decoded) {
    return std::unexpected("Frame " + std::to_string(work.index) + " base64 decode failed: " + decoded.error());
  }
  return decoded;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> annotate_frames(
    const json& frames, const std::vector<prompt::FrameMarkers>& frame_markers, core::MemoryBudget budget) {
  auto batch = std::make_shared<Batch>(plan_frames(frames, frame_markers));
  const std::size_t count = batch->work.size();
  co_await core::on_cpu_pool_each(count, [&batch](std::size_t k) { batch->prepare(k); });

  // Every frame that needs its pixels waits for room in the budget on its own, in frame order.
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::pair<std::size_t, core::JoinHandle<void>>> renders;
  for (std::size_t k = 0; k < count; ++k) {
    if (batch->needs_pixels(k)) renders.emplace_back(k, core::spawn(executor, render_within_budget(batch, k, budget)));
  }
  for (auto& [k, render] : renders) {
    auto joined = co_await render.join();
    if (!joined) {
      batch->outcomes[k] = std::unexpected("Image decode failed: " + joined.error().message);
      batch->settle(k);
    }
  }

  std::vector<std::string> images;
  images.reserve(count);
  for (auto& outcome : batch->outcomes) {
    if (!outcome) {
      co_return std::unexpected(std::move(outcome.error()));
    }
    images.push_back(std::move(*outcome));
  }
  co_return images;
}

}  // namespace ondrel::server
