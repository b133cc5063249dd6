// The side-by-side table from the "key value" lines that bench/run.sh collected: a key given
// many times is that figure's samples, shown as min / median / max. A row with a peer pairs
// the n-th sample of each side (taken next to each other, sides alternated) and shows the
// median of the pairs' ratios with their interquartile range; the verdict is "met" or "not
// met" when the whole range is on one side of the goal, else "unclear". A row with a limit of
// its own judges its samples' range the same way.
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

// Serves both ways: 1 / kMiB scales bytes for display, and 10.4 * kMiB states a limit in bytes.
// Body and file sizes in the titles use decimal MB instead.
constexpr double kMiB = 1024.0 * 1024.0;

// The two ratio goals judge the paired ratios against the peer. at_most judges our own samples,
// even in a row that also names a peer.
enum class Goal {
  ratio_at_most,   // ours / peer ≤ limit
  ratio_at_least,  // ours / peer ≥ limit
  at_most,         // ours ≤ limit (× the median of `limit_key` when given)
  none,            // a reference only
};

// One line of the table before any figures are filled in; ours, peer and limit_key are keys of the
// results file. scale and pattern affect only what is displayed: limits are compared with the raw
// samples, so at_most limits are in the unit of the file.
struct Spec {
  std::string what;
  std::string ours;
  std::string peer;  // empty: no peer
  std::string peer_name;
  // Handed to snprintf with one double, so it must hold exactly one floating-point conversion.
  const char* pattern;
  double scale;
  Goal goal;
  double limit;
  std::string goal_text;
  std::string limit_key = {};
};

// The finished text of a line. All cells are strings so that the column widths can be taken from
// them before printing.
struct Row {
  std::string what, ours, peer, ratio, goal, met;
};

// No value means that the key was not measured, which callers show as "n/a" or "?" or treat as no
// verdict.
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

// The value at fraction `q` of the sorted samples, between neighbours where it falls between.
double quantile(std::vector<double> samples, double q) {
  // Sorts its own copy. The caller's samples must keep the order of the file, because
  // paired_ratios matches them by position.
  std::sort(samples.begin(), samples.end());
  // Needs at least one sample, since size() - 1 would wrap at zero. For 10, 20, 30, 40 and q =
  // 0.25 the position is 0.75, which gives 10 + 0.75 * 10 = 17.5.
  const double at = q * static_cast<double>(samples.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  // The position is at the last sample, as it is for a single one, so there is no neighbour above
  // to read.
  if (below + 1 >= samples.size()) return samples.back();
  return samples[below] + (at - static_cast<double>(below)) * (samples[below + 1] - samples[below]);
}

struct Spread {
  double median, low, high;  // low / high: the interquartile range
  std::size_t count;
};
// The samples must not be empty, because quantile needs one; row_of checks this before both kinds
// of call.
Spread spread_of(const std::vector<double>& samples) {
  return {median(samples), quantile(samples, 0.25), quantile(samples, 0.75), samples.size()};
}

// The ratios of the samples taken side by side.
std::vector<double> paired_ratios(const Results& r, const std::string& ours, const std::string& peer) {
  // Stays empty when either key is missing, which row_of takes as "no verdict". Samples 10, 12
  // against 5, 4 give the ratios 2 and 3.
  std::vector<double> ratios;
  const auto a = r.find(ours);
  const auto b = r.find(peer);
  if (a == r.end() || b == r.end()) return ratios;
  // When one side has more samples, the surplus has no partner and is left out.
  for (std::size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
    // A peer sample of 0 would give an infinite ratio, so its pair is dropped; the count shown is
    // then of the pairs used.
    if (b->second[i] != 0) ratios.push_back(a->second[i] / b->second[i]);
  }
  return ratios;
}

// "met" when the whole range meets the goal, "not met" when none of it does.
std::string verdict(const Spread& s, bool at_most, double limit) {
  // Equality meets the goal. For at most 2.0, a range of 1.6 .. 1.9 or one ending at 2.0 is "met",
  // 2.1 .. 2.4 is "not met" and 1.9 .. 2.1 is "unclear". With one sample low equals high, so the
  // result is never "unclear".
  const bool all = at_most ? s.high <= limit : s.low >= limit;
  const bool none = at_most ? s.low > limit : s.high < limit;
  return all ? "met" : none ? "not met" : "unclear";
}

std::string ratio_text(const Spread& s, const char* suffix) {
  std::string text = format("%.2fx", s.median) + suffix;
  // With a single pair the range would only repeat the median.
  if (s.count > 1) {
    text += " (" + format("%.2f", s.low) + " .. " + format("%.2f", s.high) + ", " + std::to_string(s.count) + ")";
  }
  return text;
}

// "median (min–max, n)" of a figure's samples, scaled; one sample shows alone.
std::string spread(const Results& r, const std::string& key, const char* pattern, double scale) {
  // Uses the file's samples unsorted; minmax_element finds the ends without changing the order.
  // The range here is the full one, unlike the quartiles that the verdict uses.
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

// Starts with "n/a" as the verdict and "-" as the ratio, so each early return below leaves a row
// that can be printed. The peer's figure is filled in even where no ratio can be formed.
Row row_of(const Results& r, const Spec& spec) {
  Row row{spec.what, spread(r, spec.ours, spec.pattern, spec.scale), "-", "-", spec.goal_text, "n/a"};
  if (!spec.peer.empty()) row.peer = spec.peer_name + " " + spread(r, spec.peer, spec.pattern, spec.scale);
  const auto ours = r.find(spec.ours);
  if (ours == r.end() || ours->second.empty()) return row;
  if (spec.goal == Goal::at_most) {
    double limit = spec.limit;
    // Turns a relative limit into an absolute one: 3.0 with a median body of 10,000,000 bytes
    // allows 30,000,000. Without that base there is nothing to judge against, and the verdict
    // stays "n/a".
    if (!spec.limit_key.empty()) {
      const auto base = median_of(r, spec.limit_key);
      if (!base) return row;
      limit *= *base;
    }
    const Spread samples = spread_of(ours->second);
    // For information only: with at_most the peer's ratio has no part in the verdict.
    if (!spec.peer.empty()) {
      if (const auto ratios = paired_ratios(r, spec.ours, spec.peer); !ratios.empty()) {
        row.ratio = ratio_text(spread_of(ratios), "");
      }
    }
    // Replaces the ratio to the peer when the row has both. Dividing the spread by the limit makes
    // 1.00x the boundary: 24,000,000 bytes against 30,000,000 shows as 0.80x the limit.
    if (!spec.limit_key.empty()) {
      row.ratio = ratio_text({samples.median / limit, samples.low / limit, samples.high / limit, samples.count},
                             " the limit");
    }
    row.met = verdict(samples, true, limit);
    return row;
  }
  // From here on a peer is required; without usable pairs the row keeps "n/a".
  const auto ratios = paired_ratios(r, spec.ours, spec.peer);
  if (ratios.empty()) return row;
  const Spread s = spread_of(ratios);
  row.ratio = ratio_text(s, "");
  if (spec.goal == Goal::none) {
    row.met = std::string("-");  // assigned from a literal, GCC 12 sees an overlap that is not there
    return row;
  }
  // Goal::at_most and Goal::none have returned by now, so anything other than ratio_at_most is
  // ratio_at_least.
  row.met = verdict(s, spec.goal == Goal::ratio_at_most, spec.limit);
  return row;
}

}  // namespace

// Reads the whole results file first, then builds the rows, then prints. The order matters: the
// titles contain measured sizes, and the column widths depend on all the rows.
int report_command(std::span<char*> args) {
  if (args.size() != 1) throw std::invalid_argument("usage: report RESULTS");
  std::ifstream in(args[0]);
  if (!in) throw std::runtime_error(std::string("cannot read ") + args[0]);
  Results r;
  std::string line;
  while (std::getline(in, line)) {
    // A stream for each line keeps a malformed line from affecting the next one.
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    // Lines without a key and a number are skipped. Values of a repeated key are appended in file
    // order, and that order is what makes the n-th samples of two keys a pair.
    if (fields >> key >> value) r[key].push_back(value);
  }
  // Returns "? MB" when the size was not recorded, so the title still reads as a sentence.
  const auto mb = [&](const std::string& key) {
    const auto v = median_of(r, key);
    return v ? format("%.1f MB", *v / 1e6) : std::string("? MB");
  };

  using G = Goal;
  // The table prints in this order. The value before the goal turns the file's unit into the one
  // shown, such as 1e3 from seconds to ms or 1e-3 from requests to thousands. A limit of 0 asks
  // for no occurrences: samples that are all 0 are "met", a lone sample of 1 is "not met".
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
       "history_start_floor_ms", "simdjson", "%.0f ms", 1, G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"CPU time of that start", "history_cpu_ondrel_ms", "history_cpu_floor_ms", "simdjson", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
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
      {"GET /jobs/<id>, partial result growing, 64 connections", "changing_rps_ondrel", "changing_rps_nginx", "nginx",
       "%.1fk req/s", 1e-3, G::ratio_at_least, 0.7, ">= 0.7x nginx"},
      {"a " + mb("stream_answer_bytes") + " answer streamed, 8 pollers: time", "stream_ondrel_s", "stream_floor_s",
       "floor", "%.2f s", 1, G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"the same: CPU time", "stream_cpu_ondrel_s", "stream_cpu_floor_s", "floor", "%.2f s", 1, G::ratio_at_most,
       1.5, "<= 1.5x the floor"},
      {"the same: peak memory above rest", "stream_peak_ondrel_bytes", "stream_peak_floor_bytes", "floor",
       "%.0f MiB", 1 / kMiB, G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"analysis overhead, 1 frame 1440 x 900", "analysis1_ondrel_ms", "analysis1_floor_ms", "floor", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"analysis overhead, 10 frames", "analysis10_ondrel_ms", "analysis10_floor_ms", "floor", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"analysis overhead, 50 frames", "analysis50_ondrel_ms", "analysis50_floor_ms", "floor", "%.0f ms", 1,
       G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"idle memory a minute after ~30 analyses of 50 frames", "memory_idle_ondrel_bytes", "memory_floor_bytes",
       "fresh agent, same jobs", "%.1f MiB", 1 / kMiB, G::ratio_at_most, 1.5, "<= 1.5x the floor"},
      {"the next analysis of 50 frames after it", "memory_next_analysis_ms", "memory_before_analysis_ms",
       "the one before", "%.0f ms", 1, G::ratio_at_most, 1.05, "<= 1.05x the one before"},
      {"annotate 20 frames 1440 x 900, 10 markers", "annotate_ondrel_ms", "annotate_floor_ms",
       "libpng + TurboJPEG + markers", "%.1f ms", 1, G::ratio_at_most, 1.1, "<= 1.1x the floor"},
      {"streamed chat, no screenshots, 1 MB in 20,000 pieces (" + mb("chat_answer_bytes") + " of tool output)",
       "chat_ondrel_ms", "chat_pipe_ms", "pipe", "%.1f ms", 1, G::ratio_at_most, 3.0, "<= 3x the pipe"},
      {"streamed chats that did not end with their done line", "chat_failed", "", "", "%.0f", 1, G::at_most, 0,
       "none"},
      {"agents that did not end 10 s after SIGTERM", "agents_not_ending_on_sigterm", "", "", "%.0f", 1, G::at_most, 0,
       "none"},
      {"annotate, second reference", "annotate_ondrel_ms", "annotate_magick_ms", "ImageMagick", "%.1f ms", 1,
       G::none, 0, "(reference)"},
  };
  std::vector<Row> rows;
  for (const auto& spec : specs) {
    // A figure of ours that was not measured drops its row, so a partial run prints a shorter
    // table. A missing peer keeps the row and shows "not run".
    if (r.contains(spec.ours)) rows.push_back(row_of(r, spec));
  }

  // The starting widths are the lengths of the header words "what", "Ondrel", "peer", "ratio" and
  // "goal", so a column is at least as wide as its title. The verdict comes last and needs no
  // padding.
  std::size_t width[5] = {4, 6, 4, 5, 4};
  for (const auto& row : rows) {
    width[0] = std::max(width[0], row.what.size());
    width[1] = std::max(width[1], row.ours.size());
    width[2] = std::max(width[2], row.peer.size());
    width[3] = std::max(width[3], row.ratio.size());
    width[4] = std::max(width[4], row.goal.size());
  }
  // The star in each conversion takes its width from an int argument, hence the casts from size_t.
  auto print = [&](const Row& row) {
    std::printf("%-*s  %-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(width[0]), row.what.c_str(),
                static_cast<int>(width[1]), row.ours.c_str(), static_cast<int>(width[2]), row.peer.c_str(),
                static_cast<int>(width[3]), row.ratio.c_str(), static_cast<int>(width[4]), row.goal.c_str(),
                row.met.c_str());
  };
  std::printf("figures: median (min .. max, samples); ratios: the median of the paired ratios (interquartile "
              "range, pairs); a verdict is unclear when that range straddles the goal\n");
  // The header goes through the same lambda as the rows, so it lines up with them.
  print({"what", "Ondrel", "peer", "ratio", "goal", "met"});
  for (const auto& row : rows) print(row);

  // For the notes under the table: the median without decimals, or "n/a". The notes are printed
  // whichever figures were collected.
  const auto one = [&](const char* key) {
    const auto v = median_of(r, key);
    return v ? format("%.0f", *v) : std::string("n/a");
  };
  std::printf("\nheadless agent: %s shared libraries mapped, %s of them GTK/WebKitGTK/JavaScriptCore/GStreamer; "
              "%s threads; %s ms of CPU in 2 s idle; %s bytes proportional, %s written by it alone\n",
              one("ondrel_libraries").c_str(), one("ondrel_desktop_libraries").c_str(), one("ondrel_threads").c_str(),
              one("ondrel_idle_cpu_ms").c_str(), one("ondrel_pss_bytes").c_str(), one("ondrel_written_bytes").c_str());
  std::printf("annotate pool: %s threads for Ondrel and for the floor; nginx workers: %s; wrk: %s threads\n",
              one("annotate_pool_threads").c_str(), one("nginx_workers").c_str(), one("wrk_threads").c_str());
  std::printf("streamed answer: %s polls of the job in all; changing view at mid-sample: %s bytes, mean reply %s bytes from Ondrel, %s from nginx; memory row: %s "
              "jobs held at its end\n",
              one("stream_polls").c_str(), one("changing_view_bytes").c_str(), one("changing_reply_ondrel_bytes").c_str(),
              one("changing_reply_nginx_bytes").c_str(), one("memory_jobs").c_str());
  std::printf("analysis overhead: POST /analyze to \"complete\" visible, less the tool's own %s ms; floor: decode, "
              "markers and encode on the pool, the input built once, two spawns, both inputs written\n",
              one("analysis_tool_ms").c_str());
  // The verdicts do not affect the exit status: a "not met" still returns 0, and only bad usage or
  // an unreadable file fails the command.
  return 0;
}

}  // namespace ondrel::bench
