/*
 * Lets one agent per folder run and passes later launches to it. claim() tries a file lock: the
 * winner becomes primary and listens on a Unix socket beside the lock, while a loser connects to
 * that socket as secondary. hand_over() sends the launch as JSON, closes its sending side and
 * waits for a receipt; serve() starts the accept loop that reads and checks each launch before
 * passing it on. The lock alone decides who is primary, and the socket file is created and removed
 * only under it.
 */
#include "app/single_instance.h"
#include "core/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/deadline.h"
#include "core/files.h"
#include "core/log.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/select.h"

namespace ondrel::app {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

using core::Fd;

constexpr const char* kLockName = "ondrel.lock";
constexpr const char* kSocketName = "ondrel.sock";
// Sent once on_launch has returned; hand_over() takes no other answer for success.
constexpr std::string_view kReceipt = "ok\n";
// A launch's arguments; anything longer is not a launch.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

// Reads errno, so it must come before any call that could change it.
std::string errno_text() { return core::os_error_text(errno); }

// The end of a spawned task: an escaped exception is logged, never lost.
void log_failure(std::exception_ptr e) { core::log_escaped(e, "single instance", "single instance: unknown error"); }

// The socket's address. A folder path too long for sun_path is reached through the folder's
// descriptor under /proc/self/fd.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

SocketAddress socket_address(const std::filesystem::path& folder, int folder_fd) {
  std::string path = (folder / kSocketName).string();
  // sun_path holds 108 bytes on Linux with the terminator: a path of 107 characters is used as it
  // is, one of 108 goes through the descriptor. That form resolves only while folder_fd is open,
  // which is why State keeps it.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + kSocketName;
  }
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::string encode_request(const LaunchRequest& r) {
  json j = {{"args", r.args}, {"cwd", r.cwd}};
  return core::dump(j);
}

// Gives nullopt unless the text is an object with an array of strings in "args" and a string in
// "cwd"; other keys are ignored.
std::optional<LaunchRequest> decode_request(std::string_view text) {
  auto j = core::parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto args = j->find("args");
  auto cwd = j->find("cwd");
  if (args == j->end() || !args->is_array() || cwd == j->end() || !cwd->is_string()) return std::nullopt;
  LaunchRequest r;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    r.args.push_back(a.get<std::string>());
  }
  r.cwd = cwd->get<std::string>();
  return r;
}

// Compares the user the kernel recorded for the peer with our effective user. A failed query
// counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

// The role stays alone until claim() takes the lock or reaches the agent, so its early returns
// leave a guard that neither serves nor hands over.
struct SingleInstance::State {
  Role role = Role::alone;
  SingleInstanceOptions options;
  Fd folder;     // O_PATH descriptor of the folder (long paths)
  Fd lock;       // held for the life of the agent (primary)
  Fd listener;   // primary, until serve() takes it
  Fd peer;       // secondary: connected to the agent
  std::filesystem::path socket_path;
  // The accept loop's acceptor, closed on its strand when the guard goes away.
  struct Server;
  std::shared_ptr<Server> server;
};

// Shared by the guard, the accept loop and each connection, so a launch still being read outlives
// the guard. The strand is declared first because the acceptor is built on it.
struct SingleInstance::State::Server {
  explicit Server(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  local::acceptor acceptor;
  std::function<void(LaunchRequest)> on_launch;
  std::chrono::milliseconds read_timeout{};
};

namespace {

using Server = SingleInstance::State::Server;

// The request has no length prefix: it ends where the sender shuts down its writing side. Exactly
// 65,536 bytes still pass, one more is refused.
asio::awaitable<std::optional<std::string>> read_request(local::socket& socket) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    data.append(buf, n);
    if (data.size() > kMaxRequestBytes) co_return std::nullopt;
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::nullopt;
  }
}

asio::awaitable<void> serve_launch(local::socket socket, std::shared_ptr<Server> server) {
  if (!same_user(socket.native_handle())) co_return;
  // Without the deadline, a client that never closes its sending side would hold this task
  // forever. The result has two layers: the deadline's and read_request()'s own.
  auto outcome = co_await core::with_deadline(read_request(socket), core::deadline_after(server->read_timeout));
  if (!outcome || !*outcome) co_return;
  auto& text = *outcome;
  auto request = decode_request(*text);
  if (!request) co_return;
  server->on_launch(std::move(*request));
  // A failed write is ignored, since the launch has already been acted on.
  co_await asio::async_write(socket, asio::buffer(kReceipt), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_launches(std::shared_ptr<Server> server) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // The guard's destructor closes the acceptor, which ends the loop here.
    if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
    if (ec) continue;
    // Each connection gets a strand of its own, so a slow sender does not hold up the accept loop.
    // on_launch may therefore run for several launches at once.
    auto ex = asio::make_strand(server->strand.get_inner_executor());
    local::socket connection(ex, local(), socket.release());
    asio::co_spawn(ex, serve_launch(std::move(connection), server), log_failure);
  }
}

}  // namespace

std::expected<SingleInstance, std::string> SingleInstance::claim(SingleInstanceOptions options) {
  if (options.folder.empty()) options.folder = core::data_dir();
  auto state = std::make_unique<State>();
  state->options = options;
  state->socket_path = options.folder / kSocketName;
  SingleInstance guard(std::move(state));
  State& s = *guard.state_;

  // Without a usable folder the guard is returned as alone, not as an error: the agent can still
  // start.
  if (!core::create_dirs(options.folder, 0700)) return guard;
  s.folder = Fd(::open(options.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  s.lock = Fd(::open((options.folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!s.folder || !s.lock) {
    s.lock.reset();
    return guard;
  }
  SocketAddress address = socket_address(options.folder, s.folder.get());

  // One deadline covers all the tries below.
  const core::Deadline deadline = core::deadline_after(options.answer_timeout);
  for (;;) {
    // The kernel drops this lock when the process ends, even by a crash, so no stale lock has to
    // be detected. O_CLOEXEC keeps programs started by the agent from holding it on.
    if (::flock(s.lock.get(), LOCK_EX | LOCK_NB) == 0) {
      s.role = Role::primary;
      // Holding the lock, any socket file is a leftover of an agent that has ended.
      ::unlink(address.addr.sun_path);
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address.addr), address.len) == 0 &&
          ::listen(listener.get(), SOMAXCONN) == 0) {
        // If the bind or listen fails, the guard is still primary but has no listener, and serve()
        // does nothing.
        s.listener = std::move(listener);
      }
      return guard;
    }
    // Any error but "held by another" means locking does not work here: go on alone.
    if (errno != EWOULDBLOCK) {
      s.lock.reset();
      return guard;
    }
    // The holder may not be listening yet, or may be about to end. Each pass therefore tries the
    // lock again before connecting, with a fresh socket.
    Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer && ::connect(peer.get(), reinterpret_cast<sockaddr*>(&address.addr), address.len) == 0) {
      s.role = Role::secondary;
      s.lock.reset();
      s.peer = std::move(peer);
      return guard;
    }
    // Tested after the attempt, so even a zero timeout gets one full try.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("another Ondrel holds " + (options.folder / kLockName).string() +
                             " but does not answer on " + s.socket_path.string());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;

SingleInstance::~SingleInstance() {
  // A moved-from guard has nothing to release.
  if (!state_) return;
  if (state_->server) {
    auto server = state_->server;
    // Posted because the accept loop may be using the acceptor on another thread; the captured
    // pointer keeps the server alive until then.
    asio::post(server->strand, [server] {
      boost::system::error_code ignored;
      server->acceptor.close(ignored);
    });
  }
  // Remove the socket before the lock goes, so a successor never loses its own socket.
  if (state_->role == Role::primary && (state_->listener || state_->server)) {
    // The folder's descriptor and the lock are still open here: state_ is destroyed after this
    // body.
    SocketAddress address = socket_address(state_->options.folder, state_->folder.get());
    ::unlink(address.addr.sun_path);
  }
}

SingleInstance::Role SingleInstance::role() const { return state_->role; }

// Blocks the calling thread, with one deadline for sending and receiving together. agent_ended in
// the failure tells the caller that claiming again may succeed.
std::expected<void, SingleInstance::HandOverFailure> SingleInstance::hand_over(const LaunchRequest& request) {
  auto failure = [](std::string message, bool agent_ended = false) {
    return std::unexpected(HandOverFailure{std::move(message), agent_ended});
  };
  // The errors of a peer that has gone: its process ended while it held our connection.
  auto peer_failure = [&](int err) { return failure(core::os_error_text(err), err == EPIPE || err == ECONNRESET); };
  if (state_->role != Role::secondary || !state_->peer) return failure("no running agent to hand over to");
  int fd = state_->peer.get();
  std::string message = encode_request(request);
  std::string_view left = message;
  const core::Deadline deadline = core::deadline_after(state_->options.answer_timeout);
  auto wait = [&](short events) -> std::expected<void, HandOverFailure> {
    // Clamped at 0, because a negative timeout would make poll wait forever.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms.count(), 0)));
    // An interrupted wait is reported as ready; the non-blocking call that follows then gets
    // EAGAIN and the loop waits again.
    if (n < 0 && errno == EINTR) return {};
    if (n < 0) return failure(errno_text());
    if (n == 0) return failure("the running agent did not answer in time");
    return {};
  };
  while (!left.empty()) {
    if (auto w = wait(POLLOUT); !w) return w;
    // MSG_NOSIGNAL turns a vanished agent into EPIPE instead of a SIGPIPE that would end this
    // process.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return peer_failure(errno);
    // A send may take only part of the message; the rest goes in the next pass.
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  for (;;) {
    if (auto w = wait(POLLIN); !w) return w;
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return peer_failure(errno);
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // The receipt is 3 bytes, so a fourth already proves the answer wrong.
    if (answer.size() > kReceipt.size()) break;
  }
  if (answer.empty()) return failure("the running agent ended before it took the launch", true);
  if (answer != kReceipt) return failure("the running agent refused the launch");
  return {};
}

void SingleInstance::serve(asio::any_io_executor executor, std::function<void(LaunchRequest)> on_launch) {
  // Works once: the listener is released below, so a second call returns here, as does one on a
  // guard that is not primary.
  if (state_->role != Role::primary || !state_->listener) return;
  auto server = std::make_shared<Server>(executor);
  server->on_launch = std::move(on_launch);
  server->read_timeout = state_->options.read_timeout;
  boost::system::error_code ec;
  server->acceptor.assign(local(), state_->listener.release(), ec);
  if (ec) return;
  // From here the destructor knows by server, no longer by listener, that there is a socket file
  // to remove.
  state_->server = server;
  asio::co_spawn(server->strand, accept_launches(server), log_failure);
}

}  // namespace ondrel::app
