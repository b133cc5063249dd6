/*
 * Tests the step that turns the frames' base64 screenshots into image bytes and draws numbered
 * markers on those that have some. Most tests go through a helper that runs the coroutine to its
 * end on a private io_context and returns the outcome; the scale and the plan are also checked
 * directly, without a coroutine. Frames find their marker lists by id. A frame without markers
 * keeps its decoded bytes as they are, while a marked one is decoded, drawn on and encoded again
 * as JPEG. The last test adds a runtime with threads and a limited memory budget.
 */
#include "server/analysis/annotate_frames.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "annotate/codec.h"
#include "core/base64.h"
#include "core/runtime.h"
#include "core/task.h"
#include "support/eventually.h"
#include "support/png_writer.h"

namespace ondrel::server {
namespace {

using Outcome = std::expected<std::vector<std::string>, std::string>;

// Holds the outcome together with the thread on which the coroutine went on after the await, to
// show that it came back to its own executor.
struct Run {
  Outcome outcome;
  std::thread::id resumed_on;
};

// The parameters are references that the coroutine keeps across its suspension, so the caller's
// objects must live until it has finished.
boost::asio::awaitable<void> annotate_into(const json& frames, const std::vector<prompt::FrameMarkers>& markers,
                                           Run& run) {
  run.outcome = co_await annotate_frames(frames, markers);
  run.resumed_on = std::this_thread::get_id();
}

// Runs the coroutine on an io_context driven by this thread.
Run annotate(const json& frames, const std::vector<prompt::FrameMarkers>& markers) {
  boost::asio::io_context io;
  Run run;
  // co_spawn only queues the coroutine; nothing runs before io.run(). An exception rethrown in
  // this handler leaves through io.run() and so reaches the test.
  boost::asio::co_spawn(io, annotate_into(frames, markers, run), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns once no work is left, so run is filled in by then and the references held by the
  // coroutine are no longer used.
  io.run();
  return run;
}

std::string png_url(const std::string& png) { return "data:image/png;base64," + core::base64_encode(png); }

// image_data is json, not text, so that a test can also pass a value of the wrong type, such as
// 42.
json frame(const std::string& id, json image_data) { return {{"id", id}, {"imageData", std::move(image_data)}}; }

std::vector<prompt::FrameMarkers> one_marker_for(const std::string& id, double x, double y) {
  // The marker's number is always 7; callers choose only the frame id and the position.
  return {{id, {{x, y, 7}}}};
}

TEST(AnnotateFrames, MarkedFramesBecomeJpegAndOthersPassUnchanged) {
  const std::string png = testing::encode_png(testing::solid_image(1000, 600, 0, 0, 0, 255));
  const json frames = {frame("plain", png_url(png)), frame("marked", png_url(png))};
  const auto run = annotate(frames, one_marker_for("marked", 400, 300));
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  ASSERT_EQ(run.outcome->size(), 2u);
  EXPECT_EQ(run.outcome->at(0), png);
  EXPECT_EQ(run.resumed_on, std::this_thread::get_id());

  auto jpeg = annotate::decode_image(run.outcome->at(1));
  // FF D8 are the two bytes that open a JPEG stream.
  ASSERT_EQ(run.outcome->at(1).substr(0, 2), "\xFF\xD8");
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 1000u);
  EXPECT_EQ(jpeg->height, 600u);
  // Inside the disc but clear of the digit: black under the marker colour is (181, 31, 31).
  for (auto [x, y] : {std::pair{400, 288}, std::pair{388, 300}, std::pair{412, 300}}) {
    const auto* p = jpeg->pixel(x, y);
    // The tolerance of 12 leaves room for the loss of JPEG encoding.
    EXPECT_NEAR(p[0], 181, 12) << x << "," << y;
    EXPECT_NEAR(p[1], 31, 12) << x << "," << y;
    EXPECT_NEAR(p[2], 31, 12) << x << "," << y;
  }
  EXPECT_LT(jpeg->pixel(400, 330)[0], 12);  // outside the disc
}

TEST(AnnotateFrames, FramesWithoutImageDataAreLeftOut) {
  const std::string a = "first", b = "second";
  // Six entries give two results, so the output can be shorter than the frame list and its
  // positions need not match frame positions: "second" comes from index 4 but ends up at 1.
  const json frames = {
      frame("1", png_url(a)), frame("2", ""),  frame("3", 42), {{"id", "4"}},
      frame("5", core::base64_encode(b)),  // no comma: the whole text is the payload
      "not a frame",
  };
  const auto run = annotate(frames, {});
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  EXPECT_EQ(*run.outcome, (std::vector<std::string>{a, b}));

  // An empty list, or a value that is no list, succeeds with no images.
  for (const json& nothing : {json::array(), json::object(), json("frames")}) {
    const auto empty = annotate(nothing, {});
    ASSERT_TRUE(empty.outcome);
    EXPECT_TRUE(empty.outcome->empty());
  }
}

TEST(AnnotateFrames, FirstFailureInFrameOrderIsReported) {
  const std::string good = png_url("bytes");
  json frames = json::array();
  for (int i = 0; i < 16; ++i) frames.push_back(frame(std::to_string(i), good));
  // "!" is character 33 and stands first in the payload, hence "symbol 33, offset 0" in the
  // message.
  frames[2]["imageData"] = "data:image/png;base64,!!!!";
  // Three characters without "=" do not make a full base64 group. This frame is broken along with
  // frame 2, so the lower index has to win.
  frames[9]["imageData"] = "data:image/png;base64,abc";
  frames[0]["imageData"] = "";  // passed over, but still counted
  auto run = annotate(frames, {});
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "Frame 2 base64 decode failed: Invalid symbol 33, offset 0.");

  // Once frame 2 is repaired the failure of frame 9 comes through, which shows that it was there
  // all along behind the first.
  frames[2]["imageData"] = good;
  run = annotate(frames, {});
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "Frame 9 base64 decode failed: Invalid padding");
}

TEST(AnnotateFrames, UndecodableScreenshotFailsOnlyWhenItHasMarkers) {
  const json frames = {frame("x", png_url("not an image"))};
  const auto unmarked = annotate(frames, {});
  ASSERT_TRUE(unmarked.outcome);
  // Without markers there is no reason to decode the picture, so bytes that are no image pass
  // through.
  EXPECT_EQ(unmarked.outcome->at(0), "not an image");

  const auto marked = annotate(frames, one_marker_for("x", 1, 1));
  ASSERT_FALSE(marked.outcome);
  EXPECT_EQ(marked.outcome.error(), "Image decode failed: The image format could not be determined");

  // A payload of no bytes is no image either.
  const auto empty = annotate(json{frame("x", png_url(""))}, one_marker_for("x", 1, 1));
  ASSERT_FALSE(empty.outcome);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(empty.outcome.error().rfind("Image decode failed: ", 0), 0u) << empty.outcome.error();
}

TEST(AnnotateFrames, MarkersAreScaledFromTheDesignSize) {
  // 3136 design units wide: scale 0.5, so (400, 100) lands on pixel (200, 50).
  const std::string png = testing::encode_png(testing::solid_image(1568, 500, 0, 0, 0, 255));
  json frames = {frame("big", png_url(png))};
  frames[0]["width"] = 3136;
  frames[0]["height"] = 1000;
  const auto run = annotate(frames, one_marker_for("big", 400, 100));
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  auto jpeg = annotate::decode_image(run.outcome->at(0));
  ASSERT_TRUE(jpeg) << jpeg.error();
  // The disc covers 12 pixels from its centre but not 24. A marker drawn at the unscaled (400,
  // 100) would leave these points black.
  for (int dx : {-12, 12}) EXPECT_GT(jpeg->pixel(200 + dx, 50)[0], 150) << dx;
  for (int dx : {-24, 24}) EXPECT_LT(jpeg->pixel(200 + dx, 50)[0], 20) << dx;
  EXPECT_GT(jpeg->pixel(200, 50 - 12)[0], 150);
  EXPECT_LT(jpeg->pixel(200, 50 + 24)[0], 20);
}

// The scale is 1568 divided by the longer side, and at most 1: 2000 gives 1568 / 2000 = 0.784,
// while 1000 stays at 1. Sides that are missing, not numbers, zero or negative do not count.
TEST(AnnotateFrames, ScaleFollowsTheLongerDesignSide) {
  struct Case {
    json frame;
    double scale;
  };
  const Case cases[] = {
      {{{"width", 3136}, {"height", 1000}}, 0.5},
      {{{"width", 1000}, {"height", 3136.0}}, 0.5},
      {json::object(), 1},
      {{{"width", 1568}, {"height", 1568}}, 1},
      {{{"width", 1000}}, 1},
      {{{"width", "3136"}, {"height", nullptr}}, 1},
      {{{"width", -5000}, {"height", 0}}, 1},
      {{{"width", 2000}, {"height", 10}}, 0.784},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(frame_scale(c.frame), c.scale) << c.frame.dump();
  }
}

TEST(AnnotateFrames, EachFrameTakesTheFirstMatchingMarkerList) {
  const json frames = {frame("a", "QQ=="), frame("a", "QQ=="), {{"imageData", "QQ=="}}, frame("b", "QQ==")};
  const std::vector<prompt::FrameMarkers> markers = {
      {"a", {{1, 1, 1}}}, {"a", {{2, 2, 2}}}, {"", {{3, 3, 3}}}, {"b", {}}};
  const auto plan = plan_frames(frames, markers);
  ASSERT_EQ(plan.size(), 4u);
  // Equal data pointers show that the plan refers to the caller's list without copying it, so
  // markers must outlive the plan. The second "a" list is not reached.
  EXPECT_EQ(plan[0].markers.data(), markers[0].markers.data());
  EXPECT_EQ(plan[1].markers.data(), markers[0].markers.data());
  EXPECT_EQ(plan[2].markers.data(), markers[2].markers.data());  // no text id matches ""
  EXPECT_TRUE(plan[3].markers.empty());
  // The index is the place in the frame list, which error messages use as the frame number.
  EXPECT_EQ(plan[3].index, 3u);
  EXPECT_EQ(plan[3].payload, "QQ==");
}

}  // namespace
}  // namespace ondrel::server

namespace ondrel::server {
namespace {

// Frames with markers take their pixels' share of the decode budget before they decode: with
// the budget held elsewhere they wait (holding no thread), and once it is free they decode,
// one frame larger than the whole budget alone, and give every byte back.
TEST(AnnotateFrames, FramesDecodeWithinTheBudget) {
  const std::string png = testing::encode_png(testing::solid_image(200, 100, 10, 20, 30, 255));
  const json frames = {frame("a", png_url(png)), frame("b", png_url(png)), frame("plain", png_url(png))};
  std::vector<prompt::FrameMarkers> markers = {{"a", {{10, 10, 1}}}, {"b", {{20, 20, 2}}}};
  // Four bytes for each pixel make 80,000 for one frame.
  const std::uint64_t frame_bytes = 200 * 100 * 4;

  // The first total, 160,000, holds both marked frames at once; the second, 40,000, is less than a
  // single frame needs.
  for (const std::uint64_t total : {2 * frame_bytes, frame_bytes / 2}) {
    core::Runtime rt(2);
    core::MemoryBudget budget(total);
    auto all = budget.acquire(total);
    // The test takes the whole budget before the frames start, so no marked frame can get a share
    // until it is released.
    core::MemoryShare blocker = rt.block_on(std::move(all));
    auto done = core::spawn(rt.executor(), annotate_frames(frames, markers, budget));
    // First wait until a frame is really queued for the budget; only then does the pause below
    // show that it stays blocked instead of merely not having begun.
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.is_finished()) << total;
    blocker.release();
    auto outcome = rt.block_on(done.join());
    // Two results are nested here: the outer one tells whether the task itself completed, the
    // inner one whether the annotation succeeded.
    ASSERT_TRUE(outcome && *outcome) << total;
    ASSERT_EQ((*outcome)->size(), 3u);
    EXPECT_EQ((*outcome)->at(2), png);
    for (int k = 0; k < 2; ++k) {
      auto jpeg = annotate::decode_image((*outcome)->at(k));
      ASSERT_TRUE(jpeg) << jpeg.error();
      EXPECT_EQ(jpeg->width, 200u);
    }
    // Nothing may remain held after the join, not even for the frame larger than the budget; a
    // lost share would starve later work.
    EXPECT_EQ(budget.held(), 0u);
  }
}

}  // namespace
}  // namespace ondrel::server
