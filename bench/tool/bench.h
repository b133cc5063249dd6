#pragma once
// The benchmark program's commands (bench/run.sh drives them). Each measuring command prints
// "key value" lines on standard output; `report` reads them back and prints the table.
// Progress and failures go to standard error; a failed measurement exits non-zero.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "annotate/marker.h"
#include "annotate/rgba_image.h"

namespace ondrel::bench {

// annotate ROUNDS [IMAGEMAGICK]: the agent's frames-to-tool path against the bare codecs on a
// pool of the same size, and the same frames through ImageMagick when its program is named.
int annotate_command(std::span<char*> args);

// first-reply PORT PATH ROUNDS -- PROGRAM ARGS...: start to the first whole reply, per start.
int first_reply_command(std::span<char*> args);
// start PORT PATH -- PROGRAM ARGS...: one start to the first whole reply:
// "MS RSS_BYTES CPU_MS".
int start_command(std::span<char*> args);
// job-files DIR COUNT BYTES: COUNT finished job files of about BYTES each, as the agent writes
// them, created over the last 89 days; prints their total size.
int job_files_command(std::span<char*> args);
// load-floor DIR: reads every job file, parses it and keeps its text and id:
// "MS RSS_BYTES FILES".
int load_floor_command(std::span<char*> args);
// import-body FILE BYTES: writes an import document of about BYTES bytes.
int import_body_command(std::span<char*> args);
// post PORT PATH FILE ROUNDS [PID]: POSTs the file; with PID, the first request's peak memory.
int post_command(std::span<char*> args);
// timed -- PROGRAM ARGS...: runs it to its end (its output passes through), then prints
// "wall_ms" and "cpu_ms" (its own, from wait4).
int timed_command(std::span<char*> args);
// idle PID SECONDS: resident memory, CPU used while idle, and the libraries mapped.
int idle_command(std::span<char*> args);

// analysis-project FILE FRAMES: an import document of FRAMES screenshots of 1440 x 900 with
// 10 markers each; prints its size.
int analysis_project_command(std::span<char*> args);
// analyze PORT PROJECT_ID TOOL_MS: one POST /analyze with `claude` to "complete" visible, in
// ms less TOOL_MS.
int analyze_command(std::span<char*> args);
// analysis-floor PROJECT_FILE TOOL TOOL_MS: the floor of that analysis (see analysis.cpp),
// in ms less TOOL_MS.
int analysis_floor_command(std::span<char*> args);

// stream-scenario DIR BYTES: the fake tool's scenarios of a streamed two-pass analysis (an
// insights answer of about BYTES, a small journey one) in DIR; prints the answer's size.
int stream_scenario_command(std::span<char*> args);
// stream-run PORT PROJECT_ID PID JOBS_DIR POLLERS INTERVAL_MS: one streamed analysis with
// pollers; "seconds", "cpu_seconds" and "peak_bytes" of the agent (see stream.cpp).
int stream_run_command(std::span<char*> args);

// A process's CPU time (all its live threads), resident size, peak resident size (VmHWM), and
// that peak reset to the resident size now.
double cpu_seconds_of(int pid);
std::uint64_t resident_bytes_of(int pid);
std::uint64_t peak_bytes_of(int pid);
void reset_peak_of(int pid);

// The plain blocking loopback client every probe uses, the same for every server.
// A connected socket with TCP_NODELAY, or -1 with errno set (ECONNREFUSED while nothing listens).
int connect_loopback(std::uint16_t port);
bool write_all(int fd, std::string_view bytes);
std::string read_to_end(int fd);
struct Reply {
  int status = 0;  // 0: no reply at all
  std::string body;
};
// One request on a fresh connection that the server closes after its reply.
Reply exchange(int fd, std::string_view head, std::string_view body);
std::string request_head(std::string_view method, std::string_view path, std::uint16_t port,
                         std::size_t content_length, bool has_body);

// The floors' bare codecs: a PNG to RGBA pixels by libpng (not zero-filled first, as the
// agent decodes), and RGBA pixels to a JPEG by TurboJPEG at the agent's quality and sampling.
annotate::RgbaImage bare_decode_png(std::string_view png_bytes);
std::string bare_encode_jpeg(const annotate::RgbaImage& image);
// The agent's discs and digits at scale 1 (the same pixels), drawn plainly: the disc row by
// row, the blend over an opaque pixel looked up per channel value.
void bare_draw_markers(annotate::RgbaImage& image, std::span<const annotate::Marker> markers);
// work(i) for every i < count on `pool`, and waits for all; a failure is printed under `what`
// and thrown once all have ended.
void run_on_pool(boost::asio::thread_pool& pool, std::size_t count, const std::function<void(std::size_t)>& work,
                 const char* what);

// report RESULTS: the table from the collected "key value" lines.
int report_command(std::span<char*> args);

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ondrel::bench
