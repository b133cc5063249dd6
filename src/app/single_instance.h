#pragma once
// One agent per user. The first launch takes an exclusive lock on "ondrel.lock" in the data
// folder and listens on the Unix socket "ondrel.sock" beside it, before anything else starts;
// a later launch finds the lock taken, hands its arguments and working folder to the running
// agent over the socket and ends without starting anything. A launch while the first is
// still starting is queued by the socket and answered once the agent serves it.
//
// The lock and the socket are close-on-exec, so a child left running never holds them; the
// lock goes with the process, and a socket file left behind is replaced by the next agent.
// Only a peer of the same user is listened to.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ondrel::app {

struct SingleInstanceOptions {
  // Where the lock and the socket live. Default: core::data_dir().
  std::filesystem::path folder;
  // How long a later launch waits for the running agent to take its arguments.
  std::chrono::milliseconds answer_timeout{5000};
  // How long the agent waits for a launch to send its arguments.
  std::chrono::milliseconds read_timeout{5000};
};

// What a later launch hands over.
struct LaunchRequest {
  std::vector<std::string> args;  // its argv, program name first
  std::string cwd;
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process is the agent
    secondary,  // another agent runs; hand over and end
    alone,      // the lock cannot be used (folder not writable): run without the guard
  };

  // Error: another process holds the lock but never answered within `answer_timeout`.
  static std::expected<SingleInstance, std::string> claim(SingleInstanceOptions options = {});

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  Role role() const;

  struct HandOverFailure {
    std::string message;  // what went wrong
    // The agent went away before it took the launch: the connection was refused or reset, or
    // closed without a receipt. It was ending, so its place may be free to claim.
    bool agent_ended = false;
  };

  // Secondary: sends `request` and waits for the agent's receipt.
  std::expected<void, HandOverFailure> hand_over(const LaunchRequest& request);

  // Primary: from now on, each later launch's request is given to `on_launch` on a thread of
  // `executor`, before the launch is answered. Does nothing in the other roles.
  void serve(boost::asio::any_io_executor executor, std::function<void(LaunchRequest)> on_launch);

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ondrel::app
