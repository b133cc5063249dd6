// A long answer streamed while pollers read the job: a current Claude's two-pass analysis
// whose insights pass streams an answer of many MB in pieces of 1,000 bytes (the journey pass
// a small one), the job read by pollers meanwhile.
//  - Ondrel: POST /analyze, POLLERS clients each GET /jobs/<id> every INTERVAL ms (staggered)
//    until the job file is written; the time from the POST to the file, the agent's CPU time
//    and its peak resident memory above where it rested.
//  - floor: bench/peers/stream_floor.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "core/files.h"
#include "core/json.h"

namespace ondrel::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPieceBytes = 1000;

// Entries differ only by n: elementRef cycles through 1 to 10, the problem text carries n, and
// each n divisible by 3 gets priority "high". So n = 12 gives elementRef 3 and "high".
json insight(std::size_t n) {
  return {{"screen", "Screen 0"},
          {"elementRef", static_cast<int>(n % 10 + 1)},
          {"journeyStep", "Search"},
          {"problem", "Insight " + std::to_string(n) + ": the search field gives no hint of what it accepts, so "
                      "users type a full sentence and get nothing back; they leave before the results page."},
          {"priority", n % 3 ? "medium" : "high"},
          {"hypotheses", json::array({"Users expect the field to understand plain language.",
                                      "The empty result page gives no way forward."})}};
}

// The step holds the answer twice, whole and cut into pieces; the last piece takes what is left,
// so 2,500 bytes become pieces of 1,000, 1,000 and 500. The cuts count bytes, not characters,
// which is harmless while the answers are plain ASCII.
json scenario(const std::string& answer) {
  json pieces = json::array();
  for (std::size_t at = 0; at < answer.size(); at += kPieceBytes) pieces.push_back(answer.substr(at, kPieceBytes));
  json step = {{"answer", answer}, {"session_id", "s"}, {"model", "claude-bench"}, {"pieces", std::move(pieces)}};
  return {{"release", {{"claude", "current"}}}, {"rules", json::array({{{"stdin", "ignore"}, {"steps", json::array({step})}}})}};
}

std::string whole(const std::string& path) {
  auto text = core::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path + ": " + text.error());
  return std::move(*text);
}

// ---- the agent ----

std::string get(std::uint16_t port, const std::string& path) {
  // A new connection for each poll, so pollers share no socket and need no locking between them.
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("no server on port " + std::to_string(port));
  Reply reply = exchange(fd, request_head("GET", path, port, 0, false), {});
  ::close(fd);
  return std::move(reply.body);
}

}  // namespace

// Grows the insight list until its estimated size reaches BYTES, then writes one scenario file for
// each pass. The estimate starts at 16, so BYTES of 16 or less gives an empty list.
int stream_scenario_command(std::span<char*> args) {
  if (args.size() != 2) throw std::invalid_argument("usage: stream-scenario DIR BYTES");
  const fs::path dir = args[0];
  const std::size_t bytes = std::stoull(args[1]);
  fs::create_directories(dir);
  json insights = json::array();
  std::size_t size = 16;
  for (std::size_t n = 0; size < bytes; ++n) {
    insights.push_back(insight(n));
    // The extra byte stands for the comma between array elements.
    size += core::dump(insights.back()).size() + 1;
  }
  const std::string answer = core::dump(json{{"insights", std::move(insights)}});
  const std::string journey = core::dump(json{
      {"journey", {{"flow", "Search"}, {"steps", json::array({{{"step", "Search"}, {"userNeed", "n"}, {"status", "present"}, {"issue", nullptr}}})}}},
      {"flowSummary", {{"title", "t"}, {"description", "d"}}},
      {"overallScore", 60}});
  std::ofstream(dir / "insights-scenario.json", std::ios::binary) << core::dump(scenario(answer));
  std::ofstream(dir / "journey-scenario.json", std::ios::binary) << core::dump(scenario(journey));
  // The real length of the insights answer, which can differ from the BYTES asked for because the
  // loop works on an estimate and stops only after a whole insight.
  std::printf("%zu\n", answer.size());
  return 0;
}

int stream_run_command(std::span<char*> args) {
  if (args.size() != 6) throw std::invalid_argument("usage: stream-run PORT PROJECT_ID PID JOBS_DIR POLLERS INTERVAL_MS");
  const auto port = static_cast<std::uint16_t>(std::atoi(args[0]));
  const std::string project = args[1];
  const pid_t pid = std::atoi(args[2]);
  const fs::path jobs_dir = args[3];
  // With 0 pollers (a negative count is raised to 0) the thread loop below does not run, so its
  // division by pollers is never reached.
  const int pollers = std::max(0, std::atoi(args[4]));
  const auto interval = std::chrono::milliseconds(std::max(1, std::atoi(args[5])));

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the agent at rest
  // The baseline must be read while the agent is idle, and the peak reset before the POST, or
  // memory used earlier would count towards this run.
  const std::uint64_t resting = resident_bytes_of(pid);
  reset_peak_of(pid);
  const double cpu_before = cpu_seconds_of(pid);
  // Started before connecting, so the connection and the POST itself are part of the measured
  // time.
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("no agent on port " + std::to_string(port));
  // The project id is pasted in as it stands, so it must need no JSON escaping.
  const std::string body = R"({"projectId":")" + project + R"(","cli":"claude"})";
  const Reply reply = exchange(fd, request_head("POST", "/analyze", port, body.size(), true), body);
  ::close(fd);
  auto started = core::parse_json(reply.body);
  const std::string* job = started ? core::text_member(*started, "jobId") : nullptr;
  if (job == nullptr) throw std::runtime_error("no job: " + reply.body.substr(0, 300));
  const std::string job_id = *job;

  std::atomic<bool> done{false};
  std::atomic<std::size_t> polls{0}, polled_bytes{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < pollers; ++k) {
    threads.emplace_back([&, k] {
      // Spreads the first polls over one interval: 4 pollers at 100 ms start at 0, 25, 50 and 75
      // ms.
      std::this_thread::sleep_for(interval * k / pollers);
      // The flag is looked at once per round, so a join can wait for a request and a full interval
      // after done is set.
      while (!done) {
        polled_bytes += get(port, "/jobs/" + job_id).size();
        ++polls;
        std::this_thread::sleep_for(interval);
      }
    });
  }
  const fs::path file = jobs_dir / (job_id + ".json");
  std::error_code ec;
  // The file's appearance ends the measurement. The error_code overload makes a failed lookup read
  // as "not there yet" instead of throwing.
  while (!fs::exists(file, ec)) {
    if (seconds_since(start) > 300) {
      // The threads must be joined before the throw: destroying a joinable std::thread ends the
      // process, and the pollers use this function's locals by reference.
      done = true;
      for (auto& t : threads) t.join();
      throw std::runtime_error("the streamed analysis did not end in 300 s");
    }
    // This short sleep sets the resolution of the measured time, about half a millisecond.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Taken before the joins, so the pollers' last sleeps do not lengthen the result.
  const double seconds = seconds_since(start);
  done = true;
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what follows the write: trees freed
  const double cpu = cpu_seconds_of(pid) - cpu_before;
  const std::uint64_t peak = peak_bytes_of(pid);
  const std::string written = whole(file.string());
  // Both spacings are accepted, so the check does not depend on how the job file is formatted.
  if (written.find(R"("status": "complete")") == std::string::npos && written.find(R"("status":"complete")") == std::string::npos) {
    throw std::runtime_error("the streamed analysis did not complete: " + written.substr(0, 600));
  }
  // Subtracting the smaller of peak and resting keeps the unsigned difference from wrapping: a
  // peak below the resting size prints 0.
  std::printf("seconds %.4f\ncpu_seconds %.4f\npeak_bytes %llu\npolls %zu\npolled_bytes %zu\nfile_bytes %zu\n", seconds, cpu,
              static_cast<unsigned long long>(peak - std::min(peak, resting)), polls.load(), polled_bytes.load(),
              written.size());
  return 0;
}

}  // namespace ondrel::bench
