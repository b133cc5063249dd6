// The floor of bench/run.sh's streamed-answer row: a plain C++ program doing the work such an
// analysis cannot skip, on the same two tool outputs: each read through a pipe, every line
// parsed (simdjson), each snapshot of the growing answer salvaged (each byte read once, the
// complete members and insights found, each checked with simdjson and kept as the bytes a
// poller would be served), each whole answer parsed once (simdjson), the merged result
// written as the job's file (as the agent writes it: a temporary file, flushed, renamed). It
// serves no poller. Prints its time, CPU time and peak resident memory above where it began.
// Usage: stream_floor JOURNEY_OUTPUT INSIGHTS_OUTPUT DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "core/files.h"
#include "core/json.h"
#include "server/analysis/passes.h"

extern char** environ;

namespace {

using namespace ondrel;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// VmRSS or VmHWM of this process, in bytes.
std::uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      std::uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// With the threads that have ended.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `/bin/cat FILE` on a pipe, as a tool's standard output comes.
struct Tool {
  pid_t pid = 0;
  int out = -1;
};
Tool start_cat(const std::string& file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/bin/cat", file.c_str(), nullptr};
  Tool tool;
  const int rc = posix_spawn(&tool.pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start /bin/cat");
  tool.out = out[0];
  return tool;
}

// The salvage: one pass over each byte of the growing answer, resumed where the last snapshot
// ended, finding the complete members of the top object (of `keys`) and each complete element
// of its "insights" list; each piece found is checked to be JSON (simdjson) and kept as the
// bytes a poller would be served. No tree is built or kept.
class Salvage {
 public:
  explicit Salvage(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  void scan(const std::string& text) {
    for (; at_ < text.size(); ++at_) {
      const char c = text[at_];
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') {
          in_string_ = false;
          if (depth_ == 1 && !in_value_) key_.assign(text, string_start_, at_ - string_start_);
        }
        continue;
      }
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (depth_ == 1 && in_value_ && value_start_ == kNone) value_start_ = at_;
      switch (c) {
        case '"':
          in_string_ = true;
          string_start_ = at_ + 1;
          break;
        case '{':
        case '[':
          if (depth_ == 2 && key_ == "insights" && c == '{') element_start_ = at_;
          ++depth_;
          break;
        case '}':
        case ']':
          --depth_;
          if (depth_ == 2 && element_start_ != kNone) found_element(text, at_ + 1);
          if (depth_ == 0) found_member(text, at_);
          break;
        case ':':
          if (depth_ == 1) in_value_ = true, value_start_ = kNone;
          break;
        case ',':
          if (depth_ == 1) found_member(text, at_);
          break;
        default:
          break;
      }
    }
  }

  std::string members, insights;
  std::size_t salvaged = 0;

 private:
  static constexpr std::size_t kNone = std::string::npos;

  bool wanted() const { return std::find(keys_.begin(), keys_.end(), key_) != keys_.end(); }
  bool valid(const std::string& text, std::size_t from, std::size_t to) {
    simdjson::dom::element value;
    return !parser_.parse(text.data() + from, to - from, true).get(value);
  }
  void found_element(const std::string& text, std::size_t end) {
    if (wanted() && valid(text, element_start_, end)) {
      if (!insights.empty()) insights += ',';
      insights.append(text, element_start_, end - element_start_);
      ++salvaged;
    }
    element_start_ = kNone;
  }
  void found_member(const std::string& text, std::size_t end) {
    if (in_value_ && value_start_ != kNone && key_ != "insights" && wanted() && valid(text, value_start_, end)) {
      members += '"' + key_ + "\":";
      members.append(text, value_start_, end - value_start_);
      members += ',';
    }
    in_value_ = false;
    value_start_ = kNone;
  }

  std::vector<std::string> keys_;
  simdjson::dom::parser parser_;
  std::size_t at_ = 0, string_start_ = 0, value_start_ = kNone, element_start_ = kNone;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false, in_value_ = false;
  std::string key_;
};

struct PassResult {
  std::string answer;
  std::string members, insights;  // the salvaged pieces, as a poller would be served them
  std::size_t salvaged = 0;
  std::size_t snapshots = 0;
};

// One pass: the tool's lines read and parsed, each snapshot salvaged.
PassResult floor_pass(const std::string& output_file, const std::vector<std::string>& keys) {
  PassResult pass;
  Salvage salvage(keys);
  simdjson::dom::parser parser;
  const Tool tool = start_cat(output_file);
  std::string pending;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(tool.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the bytes just read are searched for a line end: a long line comes in many reads.
    std::size_t from = pending.size();
    pending.append(buf, static_cast<std::size_t>(n));
    const std::size_t before = pass.answer.size();
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; start = from = end + 1) {
      simdjson::dom::element line;
      if (parser.parse(pending.data() + start, end - start, true).get(line)) continue;
      std::string_view type, event_type, text;
      if (line["type"].get_string().get(type) || type != "stream_event") continue;
      const auto event = line["event"];
      if (event["type"].get_string().get(event_type) || event_type != "content_block_delta") continue;
      if (event["delta"]["text"].get_string().get(text)) continue;
      pass.answer.append(text);
    }
    pending.erase(0, start);
    if (pass.answer.size() == before) continue;
    ++pass.snapshots;
    salvage.scan(pass.answer);
  }
  pass.members = std::move(salvage.members);
  pass.insights = std::move(salvage.insights);
  pass.salvaged = salvage.salvaged;
  ::close(tool.out);
  int status = 0;
  ::waitpid(tool.pid, &status, 0);
  return pass;
}

int run(int argc, char** argv) {
  if (argc != 4) throw std::invalid_argument("usage: stream_floor JOURNEY_OUTPUT INSIGHTS_OUTPUT DIR");
  const std::string journey_output = argv[1], insights_output = argv[2];
  const fs::path dir = argv[3];
  const std::uint64_t resting = status_bytes("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  const double cpu_before = own_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();

  PassResult journey;
  std::thread journey_run([&] { journey = floor_pass(journey_output, server::journey_keys()); });
  PassResult insights = floor_pass(insights_output, server::insights_keys());
  journey_run.join();

  // Each whole answer parsed once; the merged result written as the job's file.
  simdjson::dom::parser journey_parser, insights_parser;
  simdjson::dom::element journey_doc, insights_doc;
  if (journey_parser.parse(journey.answer).get(journey_doc) || insights_parser.parse(insights.answer).get(insights_doc)) {
    throw std::runtime_error("the floor's answers are not JSON");
  }
  std::string result = "{";
  for (const char* key : {"journey", "flowSummary", "overallScore"}) {
    simdjson::dom::element value;
    if (journey_doc[key].get(value)) throw std::runtime_error(std::string("no ") + key + " in the journey answer");
    result += '"' + std::string(key) + "\":" + simdjson::minify(value) + ',';
  }
  simdjson::dom::element list;
  if (insights_doc["insights"].get(list)) throw std::runtime_error("no insights in the insights answer");
  result += "\"insights\":" + simdjson::minify(list) + '}';
  const std::string file = R"({"job_id":"00000000-0000-4000-8000-0000000f100r","status":"complete","result":)" +
                           result + R"(,"error":null})";
  fs::create_directories(dir);
  if (auto written = core::write_file_atomic(dir / "floor.json", file, 0600); !written) {
    throw std::runtime_error("cannot write the floor's file: " + written.error());
  }
  const double seconds = seconds_since(start);
  const double cpu = own_cpu_seconds() - cpu_before;
  fs::remove(dir / "floor.json");
  const std::uint64_t peak = status_bytes("VmHWM:");
  const std::size_t salvaged = insights.salvaged;
  if (salvaged == 0 || journey.members.find("\"overallScore\":") == std::string::npos) {
    throw std::runtime_error("the floor salvaged too little");
  }
  std::printf("seconds %.4f\ncpu_seconds %.4f\npeak_bytes %llu\nsnapshots %zu\nsalvaged %zu\nfile_bytes %zu\n", seconds,
              cpu, static_cast<unsigned long long>(peak - std::min(peak, resting)), insights.snapshots, salvaged,
              file.size());
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_floor: %s\n", e.what());
    return 1;
  }
}
