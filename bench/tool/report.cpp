// The side-by-side table from the "key value" lines that bench/run.sh collected: a key given
// many times is that figure's samples, shown as min / median / max; ratios and goals are
// taken on the medians.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"

namespace ondrel::bench {
namespace {

using Results = std::map<std::string, std::vector<double>>;

constexpr double kMiB = 1024.0 * 1024.0;

enum class Goal {
  ratio_at_most,   // ours / peer ≤ limit
  ratio_at_least,  // ours / peer ≥ limit
  at_most,         // ours ≤ limit (× the median of `limit_key` when given)
  none,            // a reference only
};

struct Spec {
  std::string what;
  std::string ours;
  std::string peer;  // empty: no peer
  std::string peer_name;
  const char* pattern;
  double scale;
  Goal goal;
  double limit;
  std::string goal_text;
  std::string limit_key = {};
};

struct Row {
  std::string what, ours, peer, ratio, goal, met;
};

std::optional<double> median_of(const Results& r, const std::string& key) {
  auto it = r.find(key);
  if (it == r.end() || it->second.empty()) return std::nullopt;
  return median(it->second);
}

std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

// "median (min–max, n)" of a figure's samples, scaled; one sample shows alone.
std::string spread(const Results& r, const std::string& key, const char* pattern, double scale) {
  auto it = r.find(key);
  if (it == r.end() || it->second.empty()) return "not run";
  const auto& s = it->second;
  const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  std::string text = format(pattern, median(s) * scale);
  if (s.size() > 1) {
    text += " (" + format(pattern, *lo * scale) + " .. " + format(pattern, *hi * scale) + ", " +
            std::to_string(s.size()) + ")";
  }
  return text;
}

Row row_of(const Results& r, const Spec& spec) {
  Row row{spec.what, spread(r, spec.ours, spec.pattern, spec.scale), "-", "-", spec.goal_text, "n/a"};
  const auto ours = median_of(r, spec.ours);
  if (!spec.peer.empty()) row.peer = spec.peer_name + " " + spread(r, spec.peer, spec.pattern, spec.scale);
  std::optional<double> peer;
  if (!spec.peer.empty()) peer = median_of(r, spec.peer);
  if (spec.goal == Goal::at_most) {
    double limit = spec.limit;
    if (!spec.limit_key.empty()) {
      const auto base = median_of(r, spec.limit_key);
      if (!base) return row;
      limit *= *base;
    }
    if (ours) {
      if (peer && *peer != 0) row.ratio = format("%.2fx", *ours / *peer);
      if (!spec.limit_key.empty()) row.ratio = format("%.2fx the limit", *ours / limit);
      row.met = *ours <= limit ? "yes" : "NO";
    }
    return row;
  }
  if (!ours || !peer || *peer == 0) return row;
  const double ratio = *ours / *peer;
  row.ratio = format("%.2fx", ratio);
  if (spec.goal == Goal::none) {
    row.met = std::string("-");  // assigned from a literal, GCC 12 sees an overlap that is not there
    return row;
  }
  row.met = (spec.goal == Goal::ratio_at_most ? ratio <= spec.limit : ratio >= spec.limit) ? "yes" : "NO";
  return row;
}

}  // namespace

int report_command(std::span<char*> args) {
  if (args.size() != 1) throw std::invalid_argument("usage: report RESULTS");
  std::ifstream in(args[0]);
  if (!in) throw std::runtime_error(std::string("cannot read ") + args[0]);
  Results r;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    if (fields >> key >> value) r[key].push_back(value);
  }
  const auto mb = [&](const std::string& key) {
    const auto v = median_of(r, key);
    return v ? format("%.1f MB", *v / 1e6) : std::string("? MB");
  };

  using G = Goal;
  const std::vector<Spec> specs = {
      {"start to first reply, headless", "start_ondrel_ms", "start_nginx_ms", "nginx", "%.1f ms", 1,
       G::ratio_at_most, 2.0, "<= 2x nginx"},
      {"idle memory, headless", "idle_ondrel_bytes", "", "", "%.1f MiB", 1 / kMiB, G::at_most, 10.4 * kMiB,
       "<= 10.4 MiB"},
      {"POST /import, " + mb("import1_body_bytes"), "import1_ondrel_s", "import1_peer_s", "simdjson", "%.2f ms", 1e3,
       G::ratio_at_most, 1.0, "<= 1.0x simdjson"},
      {"POST /import, " + mb("import10_body_bytes"), "import10_ondrel_s", "import10_peer_s", "simdjson", "%.2f ms",
       1e3, G::ratio_at_most, 1.0, "<= 1.0x simdjson"},
      {"peak memory of a first import, " + mb("import10_body_bytes"), "import10_peak_ondrel_bytes", "", "",
       "+%.1f MiB", 1 / kMiB, G::at_most, 3.0, "<= 3x the body", "import10_body_bytes"},
      {"GET /settings, 16 keep-alive connections", "rps16_ondrel", "rps16_nginx", "nginx", "%.0fk req/s", 1e-3,
       G::ratio_at_least, 0.7, ">= 0.7x nginx"},
      {"GET /settings, 1 connection, p50", "p50_ondrel_us", "p50_nginx_us", "nginx", "%.0f us", 1, G::ratio_at_most,
       2.0, "<= 2x nginx"},
      {"start with 10,000 job files (" + mb("history_files_bytes") + ")", "history_start_ondrel_ms",
       "history_start_floor_ms", "read+parse+keep", "%.0f ms", 1, G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"memory after that start", "history_rss_ondrel_bytes", "history_rss_floor_bytes", "floor", "%.1f MiB",
       1 / kMiB, G::at_most, 2.0, "<= 2x the files' bytes", "history_files_bytes"},
      {"first POST /analyze after it (9,900 evicted)", "history_first_analyze_ms", "history_next_analyze_ms",
       "the next one", "%.1f ms", 1, G::at_most, 50, "<= 50 ms"},
      {"GET /jobs, 1,000 jobs (" + mb("list1000_reply_bytes") + "), p50", "list1000_p50_ondrel_us",
       "list1000_p50_nginx_us", "nginx", "%.0f us", 1, G::ratio_at_most, 2.0, "<= 2x nginx"},
      {"memory added by GET /jobs, 1,000 jobs", "list1000_added_bytes", "", "", "%.1f MiB", 1 / kMiB, G::at_most,
       1.0, "<= the one shared reply", "list1000_reply_bytes"},
      {"GET /jobs, 10,000 jobs (" + mb("list10000_reply_bytes") + "), p50", "list10000_p50_ondrel_us",
       "list10000_p50_nginx_us", "nginx", "%.0f us", 1, G::ratio_at_most, 2.0, "<= 2x nginx"},
      {"memory added by GET /jobs, 10,000 jobs", "list10000_added_bytes", "", "", "%.1f MiB", 1 / kMiB, G::at_most,
       1.0, "<= the one shared reply", "list10000_reply_bytes"},
      {"GET /jobs/<id> of a running job, 64 connections", "poll_rps_ondrel", "poll_rps_nginx", "nginx",
       "%.0fk req/s", 1e-3, G::ratio_at_least, 0.7, ">= 0.7x nginx"},
      {"the same, p50", "poll_p50_ondrel_us", "poll_p50_nginx_us", "nginx", "%.0f us", 1, G::ratio_at_most, 1.5,
       "<= 1.5x nginx"},
      {"analysis overhead, 1 frame 1440 x 900", "analysis1_ondrel_ms", "analysis1_floor_ms", "floor", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"analysis overhead, 10 frames", "analysis10_ondrel_ms", "analysis10_floor_ms", "floor", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"analysis overhead, 50 frames", "analysis50_ondrel_ms", "analysis50_floor_ms", "floor", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"annotate 20 frames 1440 x 900, 10 markers", "annotate_ondrel_ms", "annotate_floor_ms", "libpng + TurboJPEG",
       "%.1f ms", 1, G::ratio_at_most, 1.0, "<= 1.0x the floor"},
      {"annotate, second reference", "annotate_ondrel_ms", "annotate_magick_ms", "ImageMagick", "%.1f ms", 1,
       G::none, 0, "(reference)"},
  };
  std::vector<Row> rows;
  for (const auto& spec : specs) {
    if (r.contains(spec.ours)) rows.push_back(row_of(r, spec));
  }

  std::size_t width[5] = {4, 6, 4, 5, 4};
  for (const auto& row : rows) {
    width[0] = std::max(width[0], row.what.size());
    width[1] = std::max(width[1], row.ours.size());
    width[2] = std::max(width[2], row.peer.size());
    width[3] = std::max(width[3], row.ratio.size());
    width[4] = std::max(width[4], row.goal.size());
  }
  auto print = [&](const Row& row) {
    std::printf("%-*s  %-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(width[0]), row.what.c_str(),
                static_cast<int>(width[1]), row.ours.c_str(), static_cast<int>(width[2]), row.peer.c_str(),
                static_cast<int>(width[3]), row.ratio.c_str(), static_cast<int>(width[4]), row.goal.c_str(),
                row.met.c_str());
  };
  std::printf("figures: median (min .. max, samples); ratios and goals on the medians\n");
  print({"what", "Ondrel", "peer", "ratio", "goal", "met"});
  for (const auto& row : rows) print(row);

  const auto one = [&](const char* key) {
    const auto v = median_of(r, key);
    return v ? format("%.0f", *v) : std::string("n/a");
  };
  std::printf("\nheadless agent: %s shared libraries mapped, %s of them GTK/WebKitGTK/JavaScriptCore/GStreamer; "
              "%s threads; %s ms of CPU in 2 s idle; %s bytes proportional, %s written by it alone\n",
              one("ondrel_libraries").c_str(), one("ondrel_desktop_libraries").c_str(), one("ondrel_threads").c_str(),
              one("ondrel_idle_cpu_ms").c_str(), one("ondrel_pss_bytes").c_str(), one("ondrel_private_dirty_bytes").c_str());
  std::printf("annotate pool: %s threads for Ondrel and for the floor; nginx workers: %s; wrk: %s threads\n",
              one("annotate_pool_threads").c_str(), one("nginx_workers").c_str(), one("wrk_threads").c_str());
  std::printf("analysis overhead: POST /analyze to \"complete\" visible, less the tool's own %s ms; floor: decode, "
              "markers and encode on the pool, the input built once, two spawns, both inputs written\n",
              one("analysis_tool_ms").c_str());
  return 0;
}

}  // namespace ondrel::bench
