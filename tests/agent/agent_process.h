#pragma once
// The agent program (ondrel_test_agent: the whole program, its tool search kept inside its
// HOME) started as a child under a given HOME with the test's own environment, its standard
// output and error going to files beside it; killed and reaped when dropped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::testing {

class AgentProcess {
 public:
  // Starts ONDREL_AGENT_BINARY with `args` in `home` (also its working folder), with HOME and
  // XDG_CONFIG_HOME pointing into it. `name` names its output files.
  AgentProcess(const std::filesystem::path& home, std::string name, std::vector<std::string> args = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or error) holds `text`.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The exit status once the process has ended within `timeout`; none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Whether something accepts TCP connections on 127.0.0.1:`port` within `timeout`.
bool port_answers(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct HttpReply {
  int status = 0;
  std::string body;
};
// GET `target` from 127.0.0.1:21212 with Host "127.0.0.1:21212".
std::optional<HttpReply> http_get(const std::string& target);
// `method` `target` with a JSON `body` (none: no body), the same way.
std::optional<HttpReply> http_send(const std::string& method, const std::string& target,
                                   const std::optional<std::string>& body);

}  // namespace ondrel::testing
