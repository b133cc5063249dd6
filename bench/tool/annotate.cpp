// Annotate side by side: 20 screenshots of 1440 x 900 with 10 markers each, from the imported
// document to JPEG files ready for the tool.
//  - Ondrel: annotate_frames, then the single-pass run up to the tool call (a stand-in adapter
//    that only checks the files it is handed), the path a Gemini or Codex analysis takes.
//  - floor: the same bytes through bare libpng and TurboJPEG on a pool of the same size:
//    base64 decode, PNG decode, the same discs and digits drawn (bare_draw_markers, checked
//    once to give the agent's pixels), JPEG encode at quality 80, each file written to a folder
//    of its own, checked as the stand-in adapter checks them, then removed. The pixels stay in
//    the PNG's own layout (RGBA here), libpng's quickest path: asking it for RGB makes it
//    composite the alpha channel, which is slower.
//  - ImageMagick: one `convert` per frame (PNG file in, circles drawn, JPEG file out), as many
//    at once as the pool has threads.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "annotate/draw.h"
#include "bench.h"
#include "cli/adapter.h"
#include "core/base64.h"
#include "core/cpu_pool.h"
#include "server/analysis/annotate_frames.h"
#include "server/analysis/passes.h"
#include "support/png_writer.h"

extern char** environ;

namespace ondrel::bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr int kFrames = 20;
constexpr int kMarkers = 10;
constexpr std::uint32_t kWidth = 1440;
constexpr std::uint32_t kHeight = 900;

unsigned pool_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

void fill_rect(annotate::RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
               std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < std::min(y0 + h, image.height); ++y) {
    for (std::uint32_t x = x0; x < std::min(x0 + w, image.width); ++x) {
      auto* p = image.pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
}

// Something like a real screen: flat panels, lines of "text", photo-like noisy areas.
annotate::RgbaImage screen(unsigned seed) {
  std::mt19937 rng(seed);
  auto image = testing::solid_image(kWidth, kHeight, 245, 245, 247, 255);
  fill_rect(image, 0, 0, kWidth, 64, 30, 60, 120);
  for (int card = 0; card < 6; ++card) {
    const std::uint32_t x = 40 + (card % 3) * 460, y = 100 + (card / 3) * 380;
    fill_rect(image, x, y, 420, 340, 255, 255, 255);
    for (int line = 0; line < 12; ++line) {
      fill_rect(image, x + 20, y + 180 + line * 12, 100 + rng() % 280, 6, 60, 60, 70);
    }
    for (std::uint32_t py = y + 10; py < y + 160; ++py) {
      for (std::uint32_t px = x + 10; px < x + 410; ++px) {
        auto* p = image.pixel(px, py);
        p[0] = 100 + rng() % 60, p[1] = 120 + rng() % 60, p[2] = 90 + rng() % 60;
      }
    }
  }
  return image;
}

struct Fixture {
  std::shared_ptr<const json> document;
  std::vector<prompt::FrameMarkers> markers;
  std::vector<fs::path> png_files;  // the same screenshots on disk, for ImageMagick

  explicit Fixture(const fs::path& dir) {
    json frames = json::array();
    for (int i = 0; i < kFrames; ++i) {
      const std::string id = "1:" + std::to_string(i);
      const std::string png = testing::encode_png(screen(i));
      png_files.push_back(dir / ("screen_" + std::to_string(i) + ".png"));
      std::ofstream(png_files.back(), std::ios::binary) << png;
      frames.push_back({{"id", id},
                        {"name", "Screen " + std::to_string(i)},
                        {"width", kWidth},
                        {"height", kHeight},
                        {"imageData", "data:image/png;base64," + core::base64_encode(png)}});
      prompt::FrameMarkers fm{id, {}};
      for (int m = 0; m < kMarkers; ++m) {
        fm.markers.push_back({60.0 + 130 * m, 80.0 + 75 * m, static_cast<std::uint32_t>(m + 1)});
      }
      markers.push_back(std::move(fm));
    }
    document = std::make_shared<const json>(json{{"frames", std::move(frames)}});
  }

  const json& frames() const { return (*document)["frames"]; }
};

// The stand-in adapter's check of what it was handed.
void check_files(const std::vector<fs::path>& paths) {
  if (paths.size() != kFrames) throw std::runtime_error("the tool got " + std::to_string(paths.size()) + " files");
  for (const auto& p : paths) {
    if (fs::file_size(p) < 1000) throw std::runtime_error("the tool got a short file: " + p.string());
  }
}

// Stands in for Gemini or Codex: checks that every frame arrived as a non-empty file.
class FileCheckingAdapter final : public cli::CLIAdapter {
 public:
  std::string name() const override { return "Bench"; }
  std::string display_name() const override { return "Bench"; }
  bool is_installed() const override { return true; }
  asio::awaitable<bool> is_authenticated() const override { co_return true; }
  asio::awaitable<std::optional<std::string>> account_info() const override { co_return std::nullopt; }
  asio::awaitable<cli::Outcome> analyze(std::vector<fs::path> paths, std::string, std::chrono::milliseconds) const override {
    check_files(paths);
    co_return cli::CLIResult{"{}", std::nullopt, std::nullopt};
  }
  asio::awaitable<cli::Outcome> chat(std::optional<std::string>, std::string, std::string,
                                     std::chrono::milliseconds) const override {
    co_return cli::CLIResult{};
  }
};

asio::awaitable<void> ondrel_path(const Fixture& f, std::shared_ptr<const cli::CLIAdapter> adapter) {
  auto annotated = co_await server::annotate_frames(f.frames(), f.markers);
  if (!annotated) throw std::runtime_error(annotated.error());
  server::ToolCall call{adapter, std::move(*annotated), std::chrono::minutes(5)};  // not a temporary: g++ 12
  auto ran = co_await server::run_single_pass(std::move(call), f.document, std::nullopt);
  if (!ran) throw std::runtime_error(ran.error().message);
  if (!*ran) throw std::runtime_error(ran->error().display());
}

double ondrel_once(const Fixture& f, const std::shared_ptr<const cli::CLIAdapter>& adapter) {
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  asio::co_spawn(io, ondrel_path(f, adapter), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return seconds_since(start);
}

// A plain base64 decoder: four letters to three bytes, '=' padding at the end.
std::string base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(letters[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.resize(text.size() * 3 / 4);
  std::size_t o = 0;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int v = table[c];
    if (v < 0) throw std::runtime_error("bad base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out[o++] = static_cast<char>(bits >> 16);
      out[o++] = static_cast<char>(bits >> 8);
      out[o++] = static_cast<char>(bits);
      bits = 0, count = 0;
    }
  }
  if (count == 3) {
    out[o++] = static_cast<char>(bits >> 10);
    out[o++] = static_cast<char>(bits >> 2);
  } else if (count == 2) {
    out[o++] = static_cast<char>(bits >> 4);
  }
  out.resize(o);
  return out;
}

void bare_frame(std::string_view data_url, std::span<const annotate::Marker> markers, const fs::path& out) {
  annotate::RgbaImage image = bare_decode_png(base64_decode(data_url.substr(data_url.find(',') + 1)));
  bare_draw_markers(image, markers);
  const std::string jpeg = bare_encode_jpeg(image);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, jpeg.data(), jpeg.size()) == static_cast<ssize_t>(jpeg.size());
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("write failed: " + out.string());
}

double floor_once(const Fixture& f, asio::thread_pool& pool, const fs::path& scratch) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path dir = scratch / "floor";
  fs::create_directory(dir);
  std::vector<fs::path> paths;
  for (int i = 0; i < kFrames; ++i) paths.push_back(dir / ("frame_" + std::to_string(i) + ".jpg"));
  run_on_pool(pool, kFrames, [&](std::size_t i) {
    bare_frame(f.frames()[i]["imageData"].get_ref<const std::string&>(), f.markers[i].markers, paths[i]);
  }, "floor");
  check_files(paths);
  fs::remove_all(dir);
  return seconds_since(start);
}

// The floor draws what the agent draws: the same pixels on the first screenshot.
void check_same_markers(const Fixture& f) {
  const auto& url = f.frames()[0]["imageData"].get_ref<const std::string&>();
  annotate::RgbaImage ours = bare_decode_png(base64_decode(std::string_view(url).substr(url.find(',') + 1)));
  annotate::RgbaImage bare = ours;
  annotate::draw_markers(ours, f.markers[0].markers, 1.0);
  bare_draw_markers(bare, f.markers[0].markers);
  if (ours.pixels != bare.pixels) throw std::runtime_error("the floor's markers differ from the agent's");
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

double magick_once(const Fixture& f, const std::string& program, const fs::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t running = 0;
  auto reap_one = [&] {
    int status = 0;
    if (::wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("ImageMagick failed");
    }
    --running;
  };
  for (int i = 0; i < kFrames; ++i) {
    std::vector<std::string> argv{program, f.png_files[i].string(), "-fill", "rgba(220,38,38,0.82)"};
    for (const auto& m : f.markers[i].markers) {
      argv.push_back("-draw");
      argv.push_back("circle " + std::to_string(m.x) + "," + std::to_string(m.y) + " " + std::to_string(m.x) + "," +
                     std::to_string(m.y + 12));
    }
    for (const char* a : {"-quality", "80", "-sampling-factor", "1x1"}) argv.push_back(a);
    argv.push_back((dir / ("magick_" + std::to_string(i) + ".jpg")).string());
    if (running == pool_threads()) reap_one();
    spawn(argv);
    ++running;
  }
  while (running > 0) reap_one();
  return seconds_since(start);
}

}  // namespace

int annotate_command(std::span<char*> args) {
  if (args.empty()) throw std::invalid_argument("usage: annotate ROUNDS [IMAGEMAGICK]");
  const int rounds = std::max(1, std::atoi(args[0]));
  const std::string magick = args.size() > 1 ? args[1] : "";

  // Temporary folders go under a HOME of our own, never the user's.
  char home_template[] = "/tmp/ondrel-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path scratch = home / "scratch";
  fs::create_directories(scratch);

  std::fprintf(stderr, "annotate: building %d screenshots\n", kFrames);
  const Fixture fixture(scratch);
  check_same_markers(fixture);
  auto adapter = std::make_shared<const FileCheckingAdapter>();
  asio::thread_pool floor_pool(pool_threads());

  std::vector<double> ours, bare, im;
  for (int i = 0; i < 2; ++i) {  // warm-up: pools started, allocator and caches settled
    ondrel_once(fixture, adapter);
    floor_once(fixture, floor_pool, scratch);
  }
  // Each sample the median of seven runs, the sides interleaved and alternated, so that drift
  // and the machine's other work hit both alike (a run takes about 60 ms, within the jitter of
  // a shared machine).
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> a, b;
    for (int k = 0; k < 7; ++k) {
      if ((i + k) % 2 == 0) a.push_back(ondrel_once(fixture, adapter));
      b.push_back(floor_once(fixture, floor_pool, scratch));
      if ((i + k) % 2 == 1) a.push_back(ondrel_once(fixture, adapter));
    }
    ours.push_back(median(a));
    bare.push_back(median(b));
  }
  if (!magick.empty()) {
    ::setenv("MAGICK_THREAD_LIMIT", "1", 1);  // one process per frame already fills the cores
    magick_once(fixture, magick, scratch);
    for (int i = 0; i < std::max(1, rounds / 4); ++i) im.push_back(magick_once(fixture, magick, scratch));
  }
  floor_pool.join();
  fs::remove_all(home);

  std::printf("annotate_pool_threads %u\n", pool_threads());
  // Every sample, for the report's min / median / max.
  for (double s : ours) std::printf("annotate_ondrel_ms %.2f\n", s * 1e3);
  for (double s : bare) std::printf("annotate_floor_ms %.2f\n", s * 1e3);
  for (double s : im) std::printf("annotate_magick_ms %.2f\n", s * 1e3);
  return 0;
}

}  // namespace ondrel::bench
