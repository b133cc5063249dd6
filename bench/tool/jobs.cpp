// A long job history for the bench: job files as the agent writes them, the floor of reading
// them back, and one start of a program with its memory at its first reply.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "core/files.h"
#include "core/json.h"
#include "jobs/job_file.h"
#include "jobs/timestamp.h"

namespace ondrel::bench {
namespace {

namespace fs = std::filesystem;

// Reads the first word of each line and skips the rest until it meets VmRSS, whose value is in
// units of 1024 bytes: 2048 there returns 2,097,152. Returns 0 if the line is not found.
std::uint64_t resident_bytes_of_self() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// A result of about `bytes` bytes in its file, shaped as an analysis's: a journey, a summary,
// a score, markers and insights.
json result_of(int n, std::size_t bytes) {
  // The score cycles through 40..99, so job 60 has the same one as job 0.
  json result = {
      {"overallScore", 40 + n % 60},
      {"flowSummary", {{"title", "Checkout flow " + std::to_string(n)}, {"description", "Sign in, pick, pay."}}},
      {"journey", {{"steps", json::array({{{"frameId", "1:2"}, {"title", "Sign in"}},
                                           {{"frameId", "1:3"}, {"title", "Pay"}}})}}},
      {"_markerPositions", json::array({{{"frameId", "1:2"}, {"number", 1}, {"x", 10.5}, {"y", 20}}})},
      {"insights", json::array()},
  };
  // An empty record stands for the rest of the job file while measuring. The real job has its ids
  // and names filled in, so `bytes` is a target and not an exact size.
  const jobs::JobRecord sized;
  for (int i = 0;; ++i) {
    // The whole file is rendered again before each insight is added, so the size passes the target
    // by less than one insight, and a small target yields none. The cost grows with the square of
    // the size.
    if (jobs::render_job_file(sized, core::dump(result)).size() >= bytes) break;
    result["insights"].push_back({{"title", "Insight " + std::to_string(i) + " of job " + std::to_string(n)},
                                  {"severity", i % 3 ? "medium" : "high"},
                                  {"description", "The primary button has too little contrast against its "
                                                  "background, so it is easy to miss on the payment screen."},
                                  {"journeyStepIndex", i % 2},
                                  {"tags", json::array({"contrast", "accessibility"})}});
  }
  return result;
}

}  // namespace

int job_files_command(std::span<char*> args) {
  if (args.size() != 3) throw std::invalid_argument("usage: job-files DIR COUNT BYTES");
  const fs::path dir = args[0];
  const int count = std::stoi(args[1]);
  const std::size_t bytes = std::stoull(args[2]);
  fs::create_directories(dir);
  // Spread over the last 89 days, newest last, as a user's history of that many analyses is.
  const auto now = std::chrono::system_clock::now();
  const auto span = std::chrono::hours(24 * 89);
  std::uint64_t total = 0;
  for (int n = 0; n < count; ++n) {
    jobs::Job job;
    char id[40];
    // 24 fixed characters and 12 digits make a 36-character id, which fits the buffer with its
    // terminator. Ids depend only on n, so a second run into the same folder overwrites the same
    // files, but extra files from a larger earlier run stay.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    job.job_id = id;
    job.project_id = "11111111-2222-4333-8444-555555555555";
    job.cli = "claude";
    // One job in twenty fails (n = 19, 39, ...). It has an error and no result, so its file is far
    // shorter than a large BYTES and the printed total falls below COUNT * BYTES.
    job.status = n % 20 == 19 ? "failed" : "complete";
    if (job.status == "failed") {
      job.error = jobs::JobError{"CLI_ERROR", "Claude CLI failed: rate limited"};
    } else {
      job.result = result_of(n, bytes);
    }
    job.cli_session_id = "session-" + std::to_string(n);
    // Whole-hour arithmetic, so the multiplication comes first: of 1000 jobs, number 500 lands
    // 2136 * 500 / 1000 = 1068 hours after the start, while dividing first would round each step
    // down to 2 hours. Above 2136 jobs, neighbours share a timestamp.
    job.created_at = jobs::format_rfc3339_utc(now - span + span * n / std::max(1, count));
    // Seven file keys in rotation, so many jobs share a key.
    job.figma_file_key = "FILE" + std::to_string(n % 7);
    job.figma_page_id = "0:1";
    job.figma_page_name = "Checkout";
    job.cli_model = "claude-sonnet-4-5";
    const std::string text = jobs::render_job_file(job, job.result ? core::dump(*job.result) : "null");
    total += text.size();
    std::ofstream(dir / (job.job_id + ".json"), std::ios::binary) << text;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

int load_floor_command(std::span<char*> args) {
  if (args.size() != 1) throw std::invalid_argument("usage: load-floor DIR");
  const auto start = std::chrono::steady_clock::now();
  struct Kept {
    std::string id;
    std::string text;
  };
  // Stays alive until the resident size is read below, so that figure includes the texts held
  // here.
  std::vector<Kept> kept;
  for (const auto& entry : fs::directory_iterator(args[0])) {
    if (entry.path().extension() != ".json" || !entry.is_regular_file()) continue;
    auto text = core::read_file(entry.path());
    if (!text) continue;
    auto doc = core::parse_json(*text);
    // Files that cannot be read or parsed, or that have no id, are passed over without a message;
    // the printed count shows only those kept.
    if (!doc || !doc->is_object()) continue;
    const std::string* id = core::text_member(*doc, "job_id");
    if (id == nullptr) continue;
    // The id is copied out because it points into the parsed document, which is dropped at the end
    // of each round; the text is moved, so one copy of it remains.
    kept.push_back({*id, std::move(*text)});
  }
  // The clock stops before the process status is read, which keeps that read out of the time.
  const double ms = seconds_since(start) * 1e3;
  std::printf("%.1f %llu %zu\n", ms, static_cast<unsigned long long>(resident_bytes_of_self()), kept.size());
  return 0;
}

}  // namespace ondrel::bench
