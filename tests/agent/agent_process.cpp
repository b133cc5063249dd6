/*
 * Runs the agent as a real child process and talks to it over files, signals and loopback HTTP.
 * The constructor builds the environment and spawns the child with its output redirected to files,
 * which the readers load afresh on every call. The saved exit status marks a child as reaped:
 * wait_exit() sets it, and the destructor kills and reaps only when it is empty. The port and HTTP
 * helpers are independent of any process object.
 */
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/files.h"
#include "support/child_guard.h"
#include "support/eventually.h"

extern char** environ;

namespace ondrel::testing {

using namespace std::chrono_literals;

AgentProcess::AgentProcess(const std::filesystem::path& home, std::string name, std::vector<std::string> args)
    : out_(home / (name + ".out")), err_(home / (name + ".err")) {
  std::vector<std::string> env;
  // Inherited values are dropped, not just appended to, because a lookup commonly returns the
  // first of two entries with one name. The no_proxy variables go too, as they could exempt a host
  // from the dead proxy set below.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=")) continue;
    if (v.starts_with("https_proxy=") || v.starts_with("HTTPS_PROXY=") || v.starts_with("no_proxy=") ||
        v.starts_with("NO_PROXY=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  // The start-up task may try to download Node.js: its curl gets a refused connection at
  // once instead of reaching the network.
  env.push_back("https_proxy=http://127.0.0.1:9");

  std::vector<std::string> argv_s{ONDREL_AGENT_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer to the strings in `argv_s` and `env`, so both vectors must be complete
  // before this and stay unchanged until the spawn. Each list ends with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added. Opening the outputs before changing folder
  // lets a relative `home` resolve from the test's own folder.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. Throwing here skips the destructor, so no kill is
  // sent to the unset pid of -1.
  if (rc != 0) throw std::runtime_error("cannot start the agent: " + core::os_error_text(rc));
  guard_child(pid_);
}

AgentProcess::~AgentProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled or waited for
  // again.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    release_child(pid_);
  }
}

// A file that cannot be read counts as empty, so the waits below simply keep polling.
std::string AgentProcess::out() const { return core::read_file(out_).value_or(""); }
std::string AgentProcess::err() const { return core::read_file(err_).value_or(""); }

bool AgentProcess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool AgentProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return err().find(text) != std::string::npos; }, timeout);
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  eventually([&] {
    // A child can be reaped only once; later calls answer from the saved status.
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Uses the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      release_child(pid_);
    }
    return status_.has_value();
  }, timeout);
  return status_;
}

// Not a pure query: if the child has ended, this reaps it and saves its status.
bool AgentProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

bool port_answers(int port, std::chrono::milliseconds timeout) {
  return eventually([&] {
    // A new socket for every attempt, since one whose connect failed cannot be portably reused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }, timeout);
}

std::optional<HttpReply> http_get(const std::string& target) { return http_send("GET", target, std::nullopt); }

std::optional<HttpReply> http_send(const std::string& method, const std::string& target,
                                   const std::optional<std::string>& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  try {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(30s);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 21212));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:21212");
    if (body) {
      req.set(http::field::content_type, "application/json");
      req.body() = *body;
      // Sets Content-Length from the body, so it must follow the assignment.
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    // An error status such as 404 is still a reply; none means that an exception ended the
    // exchange.
    return HttpReply{static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ondrel::testing
