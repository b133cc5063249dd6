// The side-by-side table from the "key value" lines that bench/run.sh collected.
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

using Results = std::map<std::string, double>;

std::optional<double> get(const Results& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? std::nullopt : std::optional<double>(it->second);
}

std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

constexpr double kMiB = 1024.0 * 1024.0;

struct Row {
  std::string what, ours, peer, ratio, goal, met;
};

// Goal on a ratio: `at_most` true for "≤ limit", false for "≥ limit".
struct RatioGoal {
  double limit;
  bool at_most;
};

std::string verdict(std::optional<double> ratio, RatioGoal goal) {
  if (!ratio) return "n/a";
  return (goal.at_most ? *ratio <= goal.limit : *ratio >= goal.limit) ? "yes" : "NO";
}

std::optional<double> ratio_of(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

std::string show(std::optional<double> v, const char* pattern) { return v ? format(pattern, *v) : "n/a"; }

std::optional<double> scaled(std::optional<double> v, double factor) {
  return v ? std::optional<double>(*v * factor) : std::nullopt;
}

// A row comparing one figure with its peer's, the goal on their ratio.
Row compared(std::string what, const Results& r, const std::string& ours_key, const std::string& peer_key,
             const std::string& peer_name, const char* pattern, double scale, RatioGoal goal, std::string goal_text) {
  auto ours = get(r, ours_key);
  auto peer = get(r, peer_key);
  auto ratio = ratio_of(ours, peer);
  return {std::move(what), show(scaled(ours, scale), pattern), peer_name + " " + show(scaled(peer, scale), pattern),
          show(ratio, "%.2fx"), std::move(goal_text), verdict(ratio, goal)};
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
    if (fields >> key >> value) r[key] = value;
  }

  std::vector<Row> rows;
  const auto body_mb = show(scaled(get(r, "import_body_bytes"), 1e-6), "%.1f MB");
  rows.push_back(compared("POST /import, " + body_mb + " body", r, "import_ondrel_s", "import_node_s",
                          "Node http + JSON.parse", "%.4f s", 1, {1.0, true}, "<= 1.0x Node"));
  {
    auto peak = get(r, "import_peak_ondrel_bytes");
    auto node = get(r, "import_peak_node_bytes");
    auto ratio = ratio_of(peak, get(r, "import_body_bytes"));
    rows.push_back({"peak memory per import", "+" + show(scaled(peak, 1 / kMiB), "%.1f MiB"),
                    "Node +" + show(scaled(node, 1 / kMiB), "%.1f MiB"), show(ratio, "%.2fx body"), "<= 3x the body",
                    verdict(ratio, {3.0, true})});
  }
  {
    auto mib = scaled(get(r, "idle_ondrel_bytes"), 1 / kMiB);
    rows.push_back({"idle memory, headless", show(mib, "%.1f MiB"),
                    "Node idle server " + show(scaled(get(r, "idle_node_bytes"), 1 / kMiB), "%.1f MiB"),
                    "-", "<= 10 MiB", mib ? (*mib <= 10 ? "yes" : "NO") : "n/a"});
  }
  rows.push_back(compared("start to first reply, headless", r, "first_ondrel_ms", "first_nginx_ms", "nginx", "%.1f ms",
                          1, {2.0, true}, "<= 2x nginx"));
  rows.push_back(compared("GET /settings, 16 keep-alive connections", r, "rps16_ondrel", "rps16_nginx", "nginx",
                          "%.0fk req/s", 1e-3, {0.7, false}, ">= 0.7x nginx"));
  rows.push_back(compared("GET /settings, 1 connection, p50", r, "p50_ondrel_us", "p50_nginx_us", "nginx", "%.0f us", 1,
                          {2.0, true}, "<= 2x nginx"));
  rows.push_back(compared("annotate 20 frames 1440 x 900, 10 markers", r, "annotate_ondrel_ms", "annotate_floor_ms",
                          "libpng + TurboJPEG", "%.1f ms", 1, {1.0, true}, "<= 1.0x the floor"));
  {
    auto ours = get(r, "annotate_ondrel_ms");
    auto magick = get(r, "annotate_magick_ms");
    rows.push_back({"annotate, second reference", show(ours, "%.1f ms"), "ImageMagick " + show(magick, "%.1f ms"),
                    show(ratio_of(ours, magick), "%.2fx"), "(reference)", "-"});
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
  print({"what", "Ondrel", "peer", "ratio", "goal", "met"});
  for (const auto& row : rows) print(row);

  std::printf("\nheadless agent: %s shared libraries mapped, %s of them GTK/WebKitGTK/JavaScriptCore/GStreamer; "
              "%s threads; %s ms of CPU in %s s idle\n",
              show(get(r, "ondrel_libraries"), "%.0f").c_str(), show(get(r, "ondrel_desktop_libraries"), "%.0f").c_str(),
              show(get(r, "ondrel_threads"), "%.0f").c_str(), show(get(r, "ondrel_idle_cpu_ms"), "%.1f").c_str(),
              show(get(r, "idle_seconds"), "%.0f").c_str());
  std::printf("annotate pool: %s threads for Ondrel and for the floor; nginx workers: %s; wrk: %s threads\n",
              show(get(r, "annotate_pool_threads"), "%.0f").c_str(), show(get(r, "nginx_workers"), "%.0f").c_str(),
              show(get(r, "wrk_threads"), "%.0f").c_str());
  return 0;
}

}  // namespace ondrel::bench
