// The HTTP probes: start to first reply, timed POSTs with their peak memory, and a resident
// server's idle figures. A plain blocking client over loopback, the same for every server, so
// that only the servers differ.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "core/json.h"

// Passed to posix_spawn, so that a measured program runs in the same environment as this one.
extern char** environ;

namespace ondrel::bench {

// Fails in two ways: it throws when no socket can be made, but returns -1 with errno set when the
// connect fails. first_reply_once relies on the second to mean "not listening yet" and tries
// again. On success the caller owns the descriptor and must close it.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so the connect's error is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // exchange sends head and body in separate calls. Without TCP_NODELAY a small second part could
  // be held back until the first is acknowledged, and that wait would be timed as the server's.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Loops because send may take only part of the bytes; what it took is cut from the front of the
// view. MSG_NOSIGNAL turns a closed peer into an error return, here false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends when the server closes the connection, which is why request_head asks for "Connection:
// close". An error also ends the loop, and the bytes received so far are returned.
std::string read_to_end(int fd) {
  std::string all;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// A failed write or a malformed answer returns the Reply as it was constructed, without an
// exception; callers find out by comparing the status with 200.
Reply exchange(int fd, std::string_view head, std::string_view body) {
  Reply reply;
  if (!write_all(fd, head) || !write_all(fd, body)) return reply;
  const std::string raw = read_to_end(fd);
  // "HTTP/1.1 200" is 12 characters: 9 up to and including the space, then three digits. So the
  // status is read at offset 9, and atoi stops at the character after the digits.
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  // The body is whatever follows the first blank line, with no decoding of transfer encodings.
  // Without a blank line it is left unset.
  if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

// content_length counts only with has_body; a GET passes 0 and false and sends neither body
// header. The closing blank line is added in both cases.
std::string request_head(std::string_view method, std::string_view path, std::uint16_t port,
                         std::size_t content_length, bool has_body) {
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\nConnection: close\r\n";
  if (has_body) {
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content_length) + "\r\n";
  }
  return head + "\r\n";
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// atoi gives 0 for text that does not start with a number, so the range check rejects that too,
// before the cast to 16 bits could wrap.
std::uint16_t port_of(const char* text) {
  const int port = std::atoi(text);
  if (port <= 0 || port > 65535) throw std::invalid_argument(std::string("bad port: ") + text);
  return static_cast<std::uint16_t>(port);
}

struct ProcStatus {
  std::uint64_t rss = 0;  // bytes
  std::uint64_t hwm = 0;  // bytes
  int threads = 0;
};

// Throws when the process has no status file. A key that is absent from the file leaves its field
// at 0.
ProcStatus read_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) throw std::runtime_error("no such process: " + std::to_string(pid));
  ProcStatus s;
  std::string key;
  while (in >> key) {
    // The kernel gives these in kB: "VmRSS: 10240 kB" becomes 10,485,760 bytes.
    if (key == "VmRSS:") in >> s.rss, s.rss *= 1024;
    else if (key == "VmHWM:") in >> s.hwm, s.hwm *= 1024;
    else if (key == "Threads:") in >> s.threads;
    // Drops the unit and the rest of the line, so that the next read starts at a key.
    in.ignore(1 << 20, '\n');
  }
  return s;
}

// User plus system CPU time of the whole process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Counting starts at 3 because the first field after the name is the third of the line; user and
  // system time are the 14th and 15th. With 100 ticks a second, 150 and 50 ticks give 2.0 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double cpu_seconds_of(pid_t pid) {
  // Each thread's time on a CPU in ns (schedstat's first field): finer than stat's ticks.
  double total = 0;
  std::error_code ec;
  // With the error code, a process that is gone yields an empty listing and a total of 0 instead
  // of an exception. The sum covers the threads that exist at the time of the call.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

std::uint64_t resident_bytes_of(pid_t pid) { return read_status(pid).rss; }
std::uint64_t peak_bytes_of(pid_t pid) { return read_status(pid).hwm; }

// Call it before the work to be measured and peak_bytes_of after it.
void reset_peak_of(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

namespace {

// Starts at peak = current resident size, so VmHWM then tells the peak of what follows.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Its output goes nowhere: only the reply counts.
pid_t spawn_in_own_group(std::span<char*> argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 means a new group whose id is the child's own pid. stop_group depends on this:
  // it signals -pid, which reaches the program and the children that stayed in its group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args(argv.begin(), argv.end());
  // posix_spawn needs a null pointer after the last argument, and a span does not promise one.
  args.push_back(nullptr);
  pid_t pid = 0;
  // There is no search of PATH, so the program must be given as a path. The error comes back as
  // the return value and not in errno, hence strerror(rc).
  const int rc = posix_spawn(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Gives the group 500 waits of 10 ms, about 5 s, to end after SIGTERM, then kills it. Either way
// the child has been reaped on return, so its /proc entry is gone and the port can be used by the
// next round.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // anything of its group left behind
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One start: from spawning the program to the last byte of its first 200 reply; with `rss`,
// the program's resident size then, with `cpu` the CPU time it had used.
double first_reply_once(std::uint16_t port, const std::string& path, std::span<char*> program,
                        std::uint64_t* rss = nullptr, double* cpu = nullptr) {
  // If something already listened on the port, its reply would be timed in place of the new
  // program's.
  if (const int busy = connect_loopback(port); busy >= 0) {
    ::close(busy);
    throw std::runtime_error("port " + std::to_string(port) + " is already served");
  }
  const std::string head = request_head("GET", path, port, 0, false);
  // The request is built before the clock starts, while the spawn itself is inside the measured
  // time.
  const auto start = Clock::now();
  const pid_t pid = spawn_in_own_group(program);
  for (;;) {
    if (seconds_since(start) > 10) {
      stop_group(pid);
      throw std::runtime_error(std::string(program[0]) + " gave no reply within 10 s");
    }
    const int fd = connect_loopback(port);
    if (fd < 0) {
      // This pause sets the resolution: a server may be ready for about 0.1 ms before the next
      // attempt notices.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    const Reply reply = exchange(fd, head, {});
    ::close(fd);
    // An empty reply or another status means not ready yet, and the loop goes on until the 10 s
    // are over.
    if (reply.status == 200) break;
  }
  const double elapsed = seconds_since(start);
  // Both figures are read after the clock has been stopped, so they add nothing to the time, and
  // before stop_group, after which the process no longer exists.
  if (rss != nullptr) *rss = read_status(pid).rss;
  if (cpu != nullptr) *cpu = cpu_seconds_of(pid);
  stop_group(pid);
  return elapsed;
}

}  // namespace

// Prints one line: milliseconds to the first reply, resident bytes, and CPU milliseconds used by
// then.
int start_command(std::span<char*> args) {
  if (args.size() < 4 || std::string_view(args[2]) != "--") {
    throw std::invalid_argument("usage: start PORT PATH -- PROGRAM ARGS...");
  }
  std::uint64_t rss = 0;
  double cpu = 0;
  const double seconds = first_reply_once(port_of(args[0]), args[1], args.subspan(3), &rss, &cpu);
  std::printf("%.1f %llu %.1f\n", seconds * 1e3, static_cast<unsigned long long>(rss), cpu * 1e3);
  return 0;
}

int timed_command(std::span<char*> args) {
  if (args.size() < 2 || std::string_view(args[0]) != "--") throw std::invalid_argument("usage: timed -- PROGRAM ARGS...");
  std::vector<char*> argv(args.begin() + 1, args.end());
  argv.push_back(nullptr);
  // The child shares this stdout, so text still in the buffer would otherwise appear after the
  // child's output.
  std::fflush(stdout);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the resource usage together with the exit status, so the CPU time is that of
  // this child, including descendants it waited for itself.
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const double elapsed = seconds_since(start);
  // A program that failed or was killed gives no figures, so a broken run cannot pass for a fast
  // one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(argv[0]) + " failed");
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  std::printf("wall_ms %.1f\ncpu_ms %.1f\n", elapsed * 1e3, (seconds(usage.ru_utime) + seconds(usage.ru_stime)) * 1e3);
  return 0;
}

int first_reply_command(std::span<char*> args) {
  if (args.size() < 5 || std::string_view(args[3]) != "--") {
    throw std::invalid_argument("usage: first-reply PORT PATH ROUNDS -- PROGRAM ARGS...");
  }
  const std::uint16_t port = port_of(args[0]);
  const std::string path = args[1];
  // Zero or text that is not a number becomes one round, so the median always has a sample.
  const int rounds = std::max(1, std::atoi(args[2]));
  const auto program = args.subspan(4);
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    samples.push_back(first_reply_once(port, path, program));
    // The single samples go to stderr; stdout carries nothing but the median, for a script to
    // capture.
    std::fprintf(stderr, " %.1f", samples.back() * 1e3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, " ms\n");
  std::printf("%.3f\n", median(samples) * 1e3);
  return 0;
}

// Writes a JSON import body to FILE and prints its size. Frames are added until their dumped
// sizes, plus one byte each for the comma, reach BYTES, so that sum ends at or above the target.
int import_body_command(std::span<char*> args) {
  if (args.size() != 2) throw std::invalid_argument("usage: import-body FILE BYTES");
  const std::size_t target = std::stoull(args[1]);
  // Screenshots as base64 text under the 2 MB limit per frame, with a layer tree each, as the
  // plugin sends them.
  constexpr std::size_t kImageChars = 1'600'000;
  constexpr int kLayers = 300;
  // The fixed seed, and taking rng() % 64 directly, give the same bytes on every run, so results
  // stay comparable.
  std::mt19937 rng(7);
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  json frames = json::array();
  std::size_t size = 0;
  for (int i = 0; size < target; ++i) {
    json layers = json::array();
    for (int l = 0; l < kLayers; ++l) {
      // Layer 0 is an interactive FRAME, 1 and 2 are TEXT; the type repeats every 3 layers and
      // isInteractive every 7. Layer 2 lies at x 7, y 4.5.
      layers.push_back({{"id", std::to_string(i) + ":" + std::to_string(l)},
                        {"name", "Layer " + std::to_string(l)},
                        {"type", l % 3 ? "TEXT" : "FRAME"},
                        {"characters", "Some label text " + std::to_string(l)},
                        {"isInteractive", l % 7 == 0},
                        {"bounds", {{"x", l * 3.5}, {"y", l * 2.25}, {"width", 120}, {"height", 32}}}});
    }
    // Measured here because layers is moved into the frame below.
    const std::size_t layer_bytes = core::dump(layers).size();
    // What the image may still fill, once the layers and 200 bytes for the frame's other fields
    // are taken off. The inner min keeps the unsigned subtraction from wrapping: past the target,
    // left is 0.
    const std::size_t left = target - std::min(target, size + layer_bytes + 200);
    std::string image = "data:image/png;base64,";
    // Base64 text comes in groups of 4, so the count is rounded down to a multiple: 1,234,567 left
    // gives 1,234,564 characters. With 0 left it is still 4, and with 5,000,000 it is capped at
    // 1,600,000.
    const std::size_t chars = std::min(kImageChars, std::max<std::size_t>(left, 4)) / 4 * 4;
    for (std::size_t c = 0; c < chars; ++c) image.push_back(letters[rng() % 64]);
    json frame = {{"id", "1:" + std::to_string(i)},   {"name", "Screen " + std::to_string(i)},
                  {"width", 1440},                     {"height", 900},
                  {"imageData", std::move(image)},     {"layers", std::move(layers)}};
    // Has to come before the move in the next statement, which empties frame.
    size += core::dump(frame).size() + 1;
    frames.push_back(std::move(frame));
  }
  const std::string body = core::dump(json{{"fileName", "Bench"}, {"frames", std::move(frames)}});
  std::ofstream(args[0], std::ios::binary) << body;
  std::printf("%zu\n", body.size());
  return 0;
}

int post_command(std::span<char*> args) {
  if (args.size() < 4) throw std::invalid_argument("usage: post PORT PATH FILE ROUNDS [PID]");
  const std::uint16_t port = port_of(args[0]);
  const std::string path = args[1];
  std::ifstream in(args[2], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  const int rounds = std::max(1, std::atoi(args[3]));
  const pid_t pid = args.size() > 4 ? std::atoi(args[4]) : 0;
  // Built once, so that neither the head nor the file read is part of a sample.
  const std::string head = request_head("POST", path, port, body.size(), true);

  // The time runs from the connect to the server's close. The reply is checked after the clock has
  // stopped, and a wrong one throws, which ends the command.
  auto post_once = [&] {
    const auto start = Clock::now();
    const int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    const Reply reply = exchange(fd, head, body);
    ::close(fd);
    const double elapsed = seconds_since(start);
    if (reply.status != 200 || reply.body.find("projectId") == std::string::npos) {
      throw std::runtime_error("unexpected reply " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200));
    }
    return elapsed;
  };

  if (pid > 0) {  // the first request of this process, alone: its peak above the resting size
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Lowers the recorded peak to the present size; otherwise a higher peak from the server's
    // start could hide that of the request.
    reset_peak(pid);
    const ProcStatus before = read_status(pid);
    post_once();
    const ProcStatus after = read_status(pid);
    // The min makes the result 0 instead of a huge unsigned number should the peak read lower than
    // the size before. This request is not among the samples below.
    std::printf("peak_bytes %llu\n", static_cast<unsigned long long>(after.hwm - std::min(after.hwm, before.rss)));
  }
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) samples.push_back(post_once());
  std::printf("seconds %.5f\nbody_bytes %zu\n", median(samples), body.size());
  return 0;
}

int idle_command(std::span<char*> args) {
  if (args.size() != 2) throw std::invalid_argument("usage: idle PID SECONDS");
  const pid_t pid = std::atoi(args[0]);
  const double seconds = std::atof(args[1]);
  // The two readings enclose the sleep alone, so reading the maps later does not count as idle CPU
  // time.
  const double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu_after = cpu_seconds(pid);
  const ProcStatus status = read_status(pid);

  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    // Keeps lines whose path contains ".so", such as /usr/lib/libc.so.6; anonymous mappings have
    // no slash.
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    std::string name = fs::path(line.substr(slash)).filename().string();
    // A library is usually mapped in several segments, one line each, so names are counted once.
    if (std::find(libraries.begin(), libraries.end(), name) == libraries.end()) libraries.push_back(name);
  }
  int desktop = 0;  // GTK, WebKitGTK, JavaScriptCore, GStreamer
  for (const auto& name : libraries) {
    // No prefix here begins another, so a library adds at most one to the count.
    for (const char* prefix : {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk", "libgst"}) {
      if (name.starts_with(prefix)) ++desktop;
    }
  }
  // What the agent costs beside the others: its share of shared pages, and what it alone wrote.
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  unsigned long long pss_kib = 0, written_kib = 0;
  std::string key;
  while (rollup >> key) {
    // Whole keys are compared, so relatives such as "Pss_Anon:" are not taken for the total.
    if (key == "Pss:") rollup >> pss_kib;
    else if (key == "Anonymous:") rollup >> written_kib;  // not the page cache's dirty pages of a new build
    rollup.ignore(1 << 20, '\n');
  }
  std::printf("rss_bytes %llu\npss_bytes %llu\nwritten_bytes %llu\nidle_cpu_ms %.1f\nthreads %d\n"
              "libraries %zu\ndesktop_libraries %d\n",
              static_cast<unsigned long long>(status.rss), pss_kib * 1024, written_kib * 1024,
              (cpu_after - cpu_before) * 1e3, status.threads, libraries.size(), desktop);
  return 0;
}

}  // namespace ondrel::bench
