// The start floor of bench/run.sh: a plain C++ program that does the agent's start-up work on
// a job history with simdjson and on as many threads as the agent's CPU pool has: every job
// file of the folder read whole, parsed (the document validated, its "job_id" a text), and its
// text kept under its id. Every n-th file by each of the n threads, as the agent shares them.
// Usage: history_floor DIR    prints "rss_bytes N" and "files N"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

namespace {

namespace fs = std::filesystem;

struct Kept {
  std::string id;
  std::string text;
};

bool read_whole(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    while (ok && at < out.size()) {
      const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
      ok = n > 0;
      if (ok) at += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

unsigned long long resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      unsigned long long kib = 0;
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.path().extension() == ".json" && entry.is_regular_file()) files.push_back(entry.path());
  }
  const std::size_t threads = std::min<std::size_t>(std::max(2u, std::thread::hardware_concurrency()), files.size());
  std::vector<std::vector<Kept>> shares(threads);
  std::vector<std::thread> workers;
  for (std::size_t share = 0; share < threads; ++share) {
    workers.emplace_back([&, share] {
      simdjson::dom::parser parser;
      std::string text;
      for (std::size_t i = share; i < files.size(); i += threads) {
        if (!read_whole(files[i], text)) continue;
        simdjson::dom::element doc;
        if (parser.parse(text.data(), text.size(), true).get(doc)) continue;
        std::string_view id;
        if (doc["job_id"].get_string().get(id)) continue;
        shares[share].push_back({std::string(id), text});
      }
    });
  }
  for (auto& w : workers) w.join();
  std::unordered_map<std::string, std::string> kept;
  kept.reserve(files.size());
  for (auto& share : shares) {
    for (auto& k : share) kept.insert_or_assign(std::move(k.id), std::move(k.text));
  }
  std::printf("rss_bytes %llu\nfiles %zu\n", resident_bytes(), kept.size());
  return kept.empty() ? 1 : 0;
}
