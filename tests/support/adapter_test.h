#pragma once
// Shared set-up of the tool adapter tests: a temporary HOME, the fake tool installed under the
// tools' names first on PATH, a runtime to drive the coroutines, and what the tests compare
// the recorded calls with.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/error.h"
#include "cli/text_channel.h"
#include "core/runtime.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/fake_tool.h"
#include "support/temp_home.h"

namespace ondrel::cli {

inline void PrintTo(const CLIError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const CLIResult& r, std::ostream* os) {
  *os << "{response: \"" << r.response << "\", session_id: " << r.session_id.value_or("<none>")
      << ", model: " << r.model.value_or("<none>") << "}";
}

using testing::gone_within;

// One row of a table of a tool's outputs: the answer read from `text`.
struct OutputCase {
  const char* name;
  std::string text;
  CLIResult expected;
};

}  // namespace ondrel::cli

namespace ondrel::testing {

class AdapterTest : public ::testing::Test {
 protected:
  explicit AdapterTest(std::initializer_list<std::string> tools) : tools_(tools) { process::ignore_sigpipe(); }

  // The scenario, written as JSON text: {"rules": [...]}.
  void scenario(std::string_view text) { tools_.set_scenario(json::parse(text)); }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  // "<dev>:<ino>" of a descriptor or a path, as the fake tool records its standard input.
  static std::string file_id(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  static std::string file_id(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  // The arguments of every recorded call, in order.
  std::vector<json> recorded_args() const {
    std::vector<json> out;
    for (const auto& call : tools_.calls()) out.push_back(call["args"]);
    return out;
  }

  TempHome home_;
  FakeTools tools_;
  core::Runtime runtime_{2};
};

// Everything a receiver gets until the channel ends.
inline boost::asio::awaitable<std::vector<std::string>> receive_all(cli::TextReceiver receiver) {
  std::vector<std::string> out;
  for (;;) {
    auto message = co_await receiver.receive();
    if (!message) break;
    out.push_back(std::move(*message));
  }
  co_return out;
}

// The snapshots a growth receiver rebuilds, one per message, until the channel ends.
inline boost::asio::awaitable<std::vector<std::string>> receive_all(cli::GrowthReceiver receiver) {
  std::vector<std::string> out;
  std::string text;
  for (;;) {
    auto message = co_await receiver.receive();
    if (!message) break;
    cli::apply_growth(text, std::move(*message));
    out.push_back(text);
  }
  co_return out;
}

}  // namespace ondrel::testing
