// The import peer of bench/run.sh: a plain C++ server doing the agent's work for POST /import
// with simdjson: the body read whole and kept (the 50 newest), the document validated, and
// every frame checked as the agent checks it (a list of at most 50 frames, each with a text
// "id" and a text "imageData" of at most 2,097,152 bytes). One thread per connection.
// Usage: import_peer PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <simdjson.h>

namespace {

constexpr std::size_t kMaxFrames = 50;
constexpr std::size_t kMaxImageBytes = 2'097'152;
constexpr std::size_t kMaxProjects = 50;

std::mutex projects_mutex;
std::deque<std::string> projects;
unsigned long next_id = 0;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reply(int fd, int status, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  send_all(fd, head + std::string(body));
}

// The checks of the agent's import, on the whole validated document.
bool acceptable(simdjson::dom::parser& parser, const std::string& body) {
  simdjson::dom::element doc;
  if (parser.parse(body.data(), body.size(), false).get(doc)) return false;
  simdjson::dom::array frames;
  if (doc["frames"].get_array().get(frames)) return false;
  if (frames.size() > kMaxFrames) return false;
  for (simdjson::dom::element frame : frames) {
    std::string_view id;
    std::string_view image;
    if (frame["id"].get_string().get(id)) return false;
    if (frame["imageData"].get_string().get(image) || image.size() > kMaxImageBytes) return false;
  }
  return true;
}

void serve(int fd) {
  thread_local simdjson::dom::parser parser;
  std::string head;
  char buf[16 * 1024];
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
  }
  std::size_t length = 0;
  for (std::size_t at = 0; at < end;) {
    const std::size_t eol = head.find("\r\n", at);
    std::string_view line(head.data() + at, eol - at);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      length = std::strtoull(line.data() + 15, nullptr, 10);
    }
    at = eol + 2;
  }
  // Read into room with simdjson's padding, so that the kept body is parsed where it lies.
  std::string body;
  body.reserve(length + simdjson::SIMDJSON_PADDING);
  body.append(head, end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - body.size()), 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  if (!acceptable(parser, body)) {
    reply(fd, 400, R"({"error":"Invalid import"})");
    return;
  }
  unsigned long id = 0;
  {
    std::lock_guard lock(projects_mutex);
    id = ++next_id;
    if (projects.size() >= kMaxProjects) projects.pop_front();
    projects.push_back(std::move(body));
  }
  char text[64];
  std::snprintf(text, sizeof text, R"({"projectId":"00000000-0000-4000-8000-%012lu"})", id);
  reply(fd, 200, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}
