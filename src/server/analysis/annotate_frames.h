#pragma once
// Turns the frames of an imported document into the screenshots handed to the AI tool: frames
// with markers are decoded, marked and re-encoded as JPEG; the others pass on unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "annotate/codec.h"
#include "annotate/marker.h"
#include "core/memory_budget.h"
#include "core/json.h"
#include "prompt/frame_markers.h"

namespace ondrel::server {

// Screenshots are rendered with their longer side at most this many pixels.
inline constexpr double kMaxScreenshotSide = 1568;

// Design units to screenshot pixels for one frame: 1 unless its longer side (`width`,
// `height`, each 1 when absent or not a number) exceeds kMaxScreenshotSide.
double frame_scale(const json& frame);

// One frame's share of the work. Views into the design document and the marker lists,
// which must outlive it.
struct FrameWork {
  std::size_t index = 0;                       // position in `frames`, counting every frame
  std::string_view payload;                    // the base64 text after the first comma
  double scale = 1;
  std::span<const annotate::Marker> markers;   // empty: hand the decoded bytes on unchanged
};

// The frames that carry a non-empty text `imageData`, in order, each with the markers of the
// first entry whose `frame_id` equals its `id` (or ""). Anything but an array gives none.
std::vector<FrameWork> plan_frames(const json& frames, std::span<const prompt::FrameMarkers> frame_markers);

// Pixels decoded at one time across all analyses: twice the largest picture accepted, so
// that two of the largest, or many smaller ones, decode at once and a flood of huge frames
// waits its turn instead of exhausting memory.
inline constexpr std::uint64_t kDecodeBudgetBytes = 2 * annotate::kMaxRgbaBytes;

// The process-wide budget of kDecodeBudgetBytes that every analysis decodes within.
core::MemoryBudget& decode_budget();

// The frame's screenshot bytes: the base64 decode of its payload. Error: "Frame N base64
// decode failed: …".
std::expected<std::string, std::string> decode_frame(const FrameWork& work);

// One image per planned frame, in frame order, or the error of the first frame (in frame
// order) that failed. The frames are rendered in parallel on core::cpu_pool(), each frame with
// markers only once it holds its share of `budget` (the RGBA bytes its picture decodes to),
// waiting in frame order without holding a thread; the coroutine resumes on its own
// executor. `frames` and `frame_markers` must stay alive until it returns.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> annotate_frames(
    const json& frames, const std::vector<prompt::FrameMarkers>& frame_markers,
    core::MemoryBudget budget = decode_budget());

}  // namespace ondrel::server
