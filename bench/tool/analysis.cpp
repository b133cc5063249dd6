// The analysis overhead: POST /analyze to "complete" visible, less the tool's own fixed time,
// for designs of 1440 x 900 screenshots with 10 markers each. The tool is the tests' fake
// `claude` (two passes), reading its input and answering after a fixed sleep.
//  - Ondrel: the agent with the project imported; POST /analyze, then GET /jobs/<id> every
//    2 ms until it shows "complete".
//  - floor: what such a run cannot skip, bare: on a pool of the agent's size each screenshot
//    base64-decoded, PNG-decoded, its markers drawn and JPEG-encoded; the stream-json input
//    built once (the images' base64 blocks) and written to two spawned tools, one per pass,
//    each with its own prompt; both read to their end and reaped.
// Both figures are the wall time less the tool's sleep.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "annotate/draw.h"
#include "bench.h"
#include "cli/claude/run.h"
#include "core/base64.h"
#include "core/json.h"
#include "prompt/prompts.h"
#include "support/png_writer.h"

extern char** environ;

namespace ondrel::bench {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kWidth = 1440;
constexpr std::uint32_t kHeight = 900;
constexpr int kMarkers = 10;

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- the design ----

// Rows of each card's photo-like noise: enough for JPEGs of the size real screens give, few
// enough for 50 screenshots to fit one import (10 MiB).
constexpr std::uint32_t kPhotoRows = 16;

// A screen like the annotate row's, different per frame: flat panels, lines of "text", a
// strip of photo-like noise per card.
annotate::RgbaImage screen(unsigned seed) {
  auto image = testing::solid_image(kWidth, kHeight, 245, 245, 247, 255);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (int card = 0; card < 6; ++card) {
    const std::uint32_t x0 = 40 + (card % 3) * 460, y0 = 100 + (card / 3) * 380;
    for (std::uint32_t y = y0; y < y0 + 340; ++y) {
      for (std::uint32_t x = x0; x < x0 + 420; ++x) {
        auto* p = image.pixel(x, y);
        if (y < y0 + kPhotoRows) {
          noise = noise * 1664525u + 1013904223u;
          p[0] = 100 + (noise >> 24) % 60, p[1] = 120 + (noise >> 16) % 60, p[2] = 90 + (noise >> 8) % 60;
        } else {
          const bool text = (y - y0) % 12 < 6 && x < x0 + 100 + (seed * 37 + y) % 280;
          p[0] = p[1] = p[2] = text ? 60 : 255;
        }
      }
    }
  }
  return image;
}

json design(int frames) {
  json list = json::array();
  for (int i = 0; i < frames; ++i) {
    json layers = json::array();
    for (int m = 0; m < kMarkers; ++m) {
      layers.push_back({{"name", "Button " + std::to_string(m)},
                        {"type", "INSTANCE"},
                        {"componentName", "Button/Primary"},
                        {"isInteractive", true},
                        {"bounds", {{"x", 60 + 130 * m}, {"y", 80 + 75 * m}}}});
    }
    list.push_back({{"id", "1:" + std::to_string(i)},
                    {"name", "Screen " + std::to_string(i)},
                    {"width", kWidth},
                    {"height", kHeight},
                    {"imageData", "data:image/png;base64," + core::base64_encode(testing::encode_png(screen(i)))},
                    {"layers", std::move(layers)}});
  }
  return {{"metadata", {{"appType", "web"}}}, {"frames", std::move(list)}};
}

// ---- the agent ----

// One request on a connection of its own; the body of the reply.
std::string request(std::uint16_t port, std::string_view method, const std::string& path, std::string_view body) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("no server on port " + std::to_string(port));
  Reply reply = exchange(fd, request_head(method, path, port, body.size(), method == "POST"), body);
  ::close(fd);
  if (reply.status == 0) throw std::runtime_error("no reply to " + path);
  return std::move(reply.body);
}

std::string text_of(const std::string& body, const char* key) {
  auto value = core::parse_json(body);
  const std::string* text = value ? core::text_member(*value, key) : nullptr;
  if (text == nullptr) throw std::runtime_error("no \"" + std::string(key) + "\" in " + body.substr(0, 300));
  return *text;
}

// ---- the floor ----

struct Frame {
  std::string_view payload;  // base64 PNG
  std::vector<annotate::Marker> markers;
};

std::string bare_annotate(const Frame& frame) {
  auto png_bytes = core::base64_decode_strict(frame.payload);
  if (!png_bytes) throw std::runtime_error(png_bytes.error());
  annotate::RgbaImage image = bare_decode_png(*png_bytes);
  annotate::draw_markers(image, frame.markers, 1.0);
  return bare_encode_jpeg(image);
}

// The stream-json message's rest after the images: the prompt's block and a session id.
std::string message_rest(const std::string& prompt) {
  return R"({"text":)" + core::dump(json(prompt)) + R"(,"type":"text"}],"role":"user"},)" +
         R"("session_id":"00000000-0000-4000-8000-000000000000","type":"user"})";
}

// One tool run: spawned with three pipes, its input written, its output read to the end, reaped.
void run_tool(const std::string& tool, const std::string& head, const std::string& rest) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{tool};
  for (const auto& a : cli::claude::streamed_run_args()) argv.push_back(a);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + tool);
  bool written = true;
  for (std::string_view part : {std::string_view(head), std::string_view(rest)}) {
    while (written && !part.empty()) {
      const ssize_t n = ::write(in[1], part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(in[1]);
  char buf[64 * 1024];
  std::size_t answer = 0;
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!written || answer == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the floor's tool run failed");
  }
}

double floor_once(const std::vector<Frame>& frames, const std::string& journey, const std::string& insights,
                  const std::string& tool, asio::thread_pool& pool) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> jpegs(frames.size());
  run_on_pool(pool, frames.size(), [&](std::size_t i) { jpegs[i] = bare_annotate(frames[i]); }, "analysis floor");

  std::string head = R"({"message":{"content":[)";
  for (const auto& jpeg : jpegs) {
    head += R"({"source":{"data":")";
    head += core::base64_encode(jpeg);
    head += R"(","media_type":"image/jpeg","type":"base64"},"type":"image"},)";
  }
  std::thread insights_run([&] { run_tool(tool, head, message_rest(insights)); });
  run_tool(tool, head, message_rest(journey));
  insights_run.join();
  return seconds_since(start);
}

}  // namespace

int analysis_project_command(std::span<char*> args) {
  if (args.size() != 2) throw std::invalid_argument("usage: analysis-project FILE FRAMES");
  const int frames = std::atoi(args[1]);
  if (frames < 1) throw std::invalid_argument("FRAMES must be at least 1");
  const std::string text = core::dump(design(frames));
  std::ofstream(args[0], std::ios::binary) << text;
  std::printf("%zu\n", text.size());
  return 0;
}

int analyze_command(std::span<char*> args) {
  if (args.size() != 3) throw std::invalid_argument("usage: analyze PORT PROJECT_ID TOOL_MS");
  const auto port = static_cast<std::uint16_t>(std::atoi(args[0]));
  const double tool_ms = std::atof(args[2]);
  const std::string body = R"({"projectId":")" + std::string(args[1]) + R"(","cli":"claude"})";
  const auto start = std::chrono::steady_clock::now();
  const std::string job = text_of(request(port, "POST", "/analyze", body), "jobId");
  for (;;) {
    const std::string view = request(port, "GET", "/jobs/" + job, "");
    if (view.find(R"("status":"complete")") != std::string::npos) break;
    if (view.find(R"("status":"failed")") != std::string::npos) {
      throw std::runtime_error("the analysis failed: " + view.substr(0, 600));
    }
    if (seconds_since(start) > 120) throw std::runtime_error("the analysis did not end in 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("%.2f\n", seconds_since(start) * 1e3 - tool_ms);
  return 0;
}

int analysis_floor_command(std::span<char*> args) {
  if (args.size() != 3) throw std::invalid_argument("usage: analysis-floor PROJECT_FILE TOOL TOOL_MS");
  const std::string text = read_whole(args[0]);
  const std::string tool = args[1];
  const double tool_ms = std::atof(args[2]);
  auto document = core::parse_json(text);
  if (!document) throw std::runtime_error("bad project: " + document.error());
  const auto journey = prompt::build_journey_prompt(*document, std::nullopt);
  const std::string insights = prompt::build_insights_prompt(*document, std::nullopt);
  std::vector<Frame> frames;
  for (const json& frame : (*document)["frames"]) {
    const std::string& url = frame["imageData"].get_ref<const std::string&>();
    Frame f{std::string_view(url).substr(url.find(',') + 1), {}};
    for (const auto& fm : journey.frame_markers) {
      if (fm.frame_id == frame["id"]) f.markers = fm.markers;
    }
    frames.push_back(std::move(f));
  }
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  floor_once(frames, journey.text, insights, tool, pool);  // warm-up: pool, allocator and caches settled
  const double seconds = floor_once(frames, journey.text, insights, tool, pool);
  pool.join();
  std::printf("%.2f\n", seconds * 1e3 - tool_ms);
  return 0;
}

}  // namespace ondrel::bench
