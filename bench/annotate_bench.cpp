// Marker drawing against the bare codec work: 20 screenshots of 1440 x 900 with 10 markers each.
// Run: build/test/annotate_bench [--benchmark_repetitions=5]

#include <latch>
#include <random>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "annotate/annotate_frame.h"
#include "annotate/codec.h"
#include "annotate/draw.h"
#include "core/base64.h"
#include "core/cpu_pool.h"
#include "server/annotate_frames.h"
#include "support/png_writer.h"

namespace {

using namespace ondrel;

constexpr int kFrames = 20;
constexpr int kMarkers = 10;
constexpr std::uint32_t kWidth = 1440;
constexpr std::uint32_t kHeight = 900;

// Clips at the right and bottom edges, so a rectangle that reaches past the image is cut off
// there; alpha is always set to opaque.
void fill_rect(annotate::RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
               std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < std::min(y0 + h, image.height); ++y) {
    for (std::uint32_t x = x0; x < std::min(x0 + w, image.width); ++x) {
      auto* p = image.pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
}

// Something like a real screen: flat panels, lines of "text", one photo-like noisy area.
annotate::RgbaImage screen(unsigned seed) {
  // Seeded by the frame's index, so each run draws the same pixels and timings stay comparable
  // between runs.
  std::mt19937 rng(seed);
  auto image = testing::solid_image(kWidth, kHeight, 245, 245, 247, 255);
  fill_rect(image, 0, 0, kWidth, 64, 30, 60, 120);
  for (int card = 0; card < 6; ++card) {
    // Three cards per row in two rows: card 4 lands at x = 40 + 1 * 460 = 500, y = 100 + 1 * 380 =
    // 480.
    const std::uint32_t x = 40 + (card % 3) * 460, y = 100 + (card / 3) * 380;
    fill_rect(image, x, y, 420, 340, 255, 255, 255);
    for (int line = 0; line < 12; ++line) {
      // Line widths run from 100 to 379, so the longest ends 399 pixels into a card 420 wide.
      fill_rect(image, x + 20, y + 180 + line * 12, 100 + rng() % 280, 6, 60, 60, 70);
    }
    // Written straight to the pixels with no clipping. The last card's noise ends before x = 1370
    // and y = 640, inside the image; moving or enlarging cards must keep it there.
    for (std::uint32_t py = y + 10; py < y + 160; ++py) {
      for (std::uint32_t px = x + 10; px < x + 410; ++px) {
        auto* p = image.pixel(px, py);
        p[0] = 100 + rng() % 60, p[1] = 120 + rng() % 60, p[2] = 90 + rng() % 60;
      }
    }
  }
  return image;
}

// The three lists run in parallel: entry i of each belongs to the same frame, and the id repeated
// in frames and markers ties those two together.
struct Fixture {
  json frames = json::array();
  std::vector<prompt::FrameMarkers> markers;
  std::vector<std::string> pngs;

  Fixture() {
    for (int i = 0; i < kFrames; ++i) {
      const std::string id = "1:" + std::to_string(i);
      pngs.push_back(testing::encode_png(screen(i)));
      frames.push_back({{"id", id},
                        {"width", kWidth},
                        {"height", kHeight},
                        {"imageData", "data:image/png;base64," + core::base64_encode(pngs.back())}});
      prompt::FrameMarkers fm{id, {}};
      for (int m = 0; m < kMarkers; ++m) {
        // The last marker, m = 9, sits at 60 + 1170 = 1230, 80 + 675 = 755, still on the screen,
        // and carries the number 10.
        fm.markers.push_back({60.0 + 130 * m, 80.0 + 75 * m, static_cast<std::uint32_t>(m + 1)});
      }
      markers.push_back(std::move(fm));
    }
  }
};

const Fixture& fixture() {
  // Built on the first call and shared from then on. Each benchmark calls this before its timed
  // loop, so drawing and encoding the screens is not measured.
  static const Fixture f;
  return f;
}

// Both references are held across the suspension, so the caller must keep f and images alive until
// io.run() returns.
boost::asio::awaitable<void> annotate_once(const Fixture& f, std::size_t& images) {
  auto result = co_await server::annotate_frames(f.frames, f.markers);
  if (!result) throw std::runtime_error(result.error());
  images = result->size();
}

void BM_AnnotateFrames(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // A new context each round, because run() leaves a context stopped once its work is done.
    boost::asio::io_context io;
    std::size_t images = 0;
    boost::asio::co_spawn(io, annotate_once(f, images), [](std::exception_ptr e) {
      // Rethrowing here carries a failure out of io.run(), so a failed round is not timed as a
      // good one.
      if (e) std::rethrow_exception(e);
    });
    io.run();
    benchmark::DoNotOptimize(images);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// The same frames through base64, decode and encode only, with the same parallelism.
void BM_DecodeEncodeFrames(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // A latch counts down only once, hence one per round. Waiting on it also keeps the locals the
    // tasks capture by reference alive until each has finished with them.
    std::latch done(kFrames);
    std::atomic<std::size_t> bytes{0};
    for (int i = 0; i < kFrames; ++i) {
      // i is copied because the loop moves on before a posted task may run.
      boost::asio::post(core::cpu_pool(), [&, i] {
        const std::string& url = f.frames[i]["imageData"].get_ref<const std::string&>();
        auto raw = core::base64_decode_strict(std::string_view(url).substr(url.find(',') + 1));
        auto image = annotate::decode_image(*raw);
        auto jpeg = annotate::encode_jpeg(*image);
        bytes += jpeg->size();
        done.count_down();
      });
    }
    done.wait();
    benchmark::DoNotOptimize(bytes.load());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_DrawTenMarkersOneFrame(benchmark::State& state) {
  const auto& f = fixture();
  // Decoded once outside the loop; each round draws over the same image, so only drawing is timed.
  auto image = *annotate::decode_image(f.pngs[0]);
  for (auto _ : state) {
    annotate::draw_markers(image, f.markers[0].markers, 1.0);
    benchmark::ClobberMemory();
  }
}

void BM_AnnotateOneFrame(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto jpeg = annotate::annotate_frame(f.pngs[0], f.markers[0].markers, 1.0);
    benchmark::DoNotOptimize(jpeg->size());
  }
}

void BM_DecodeOneFrame(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto image = annotate::decode_image(f.pngs[0]);
    benchmark::DoNotOptimize(image->pixels.data());
  }
}

void BM_EncodeOneFrame(benchmark::State& state) {
  const auto& f = fixture();
  const auto image = *annotate::decode_image(f.pngs[0]);
  for (auto _ : state) {
    auto jpeg = annotate::encode_jpeg(image);
    benchmark::DoNotOptimize(jpeg->size());
  }
}

}  // namespace

BENCHMARK(BM_AnnotateFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time, since the calling thread mostly waits on the latch while the pool works, and its own
// CPU time would miss that work.
BENCHMARK(BM_DecodeEncodeFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnnotateOneFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOneFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOneFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawTenMarkersOneFrame)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
