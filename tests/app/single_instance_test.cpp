/*
 * Checks the guard that lets one agent run per folder and passes later launches to it. The first
 * claim() becomes primary and calls serve() to take launches; a later claim() while that object
 * lives becomes secondary and uses hand_over(), which returns once the agent has given its receipt
 * or the wait has failed. The tests play both sides in one process, with the accept loop on a
 * Runtime thread. They also cover slow, ending and killed agents, malformed messages and a folder
 * that cannot be used.
 */
#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/blocked_in.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Role = SingleInstance::Role;

// A running io_context for the guard's accept loop.
class Runtime {
 public:
  // The work guard keeps run() from returning while nothing is queued yet. thread_ is declared
  // last, so ioc_ and work_ exist before it starts.
  Runtime() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~Runtime() {
    // stop() makes run() return even with an accept pending, and the join has to come before ioc_
    // is destroyed.
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }
  SingleInstanceOptions options(std::chrono::milliseconds answer = 2000ms) const {
    return {.folder = folder_, .answer_timeout = answer, .read_timeout = 500ms};
  }
  // The address of the guard's socket, as a client or a stale agent names it.
  sockaddr_un socket_address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (folder_ / "ondrel.sock").string();
    // Copies the terminating zero too. The path has to fit sun_path, 108 bytes on Linux, so this
    // is for short folders.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
  }
  fs::path root_ = ondrel::testing::make_temp_dir("ondrel-instance-");
  fs::path folder_ = root_ / ".ondrel";
};

TEST_F(SingleInstanceTest, LaterLaunchHandsItsArgumentsAndFolderToTheAgent) {
  Runtime runtime;
  auto agent = SingleInstance::claim(options());
  ASSERT_TRUE(agent);
  ASSERT_EQ(agent->role(), Role::primary);
  std::promise<LaunchRequest> received;
  // A promise takes one value: a second set_value would throw, so the launch must arrive once.
  agent->serve(runtime.executor(), [&](LaunchRequest r) { received.set_value(std::move(r)); });

  auto later = SingleInstance::claim(options());
  ASSERT_TRUE(later);
  ASSERT_EQ(later->role(), Role::secondary);
  // The empty argument must keep its place in the list. The last one holds a byte that is not
  // UTF-8, and for it just the count is checked.
  LaunchRequest launch{{"ondrel", "ondrel://launch", "", "\xff odd"}, "/some/where"};
  ASSERT_TRUE(later->hand_over(launch));
  auto got = received.get_future().get();
  EXPECT_EQ(got.args.size(), 4u);
  EXPECT_EQ(got.args[1], "ondrel://launch");
  EXPECT_EQ(got.args[2], "");
  EXPECT_EQ(got.cwd, "/some/where");
}

TEST_F(SingleInstanceTest, LaunchDuringStartUpWaitsUntilTheAgentServes) {
  Runtime runtime;
  auto agent = SingleInstance::claim(options());
  ASSERT_EQ(agent->role(), Role::primary);
  std::atomic<pid_t> launch_thread{0};
  auto handed = std::async(std::launch::async, [&] {
    // Linux thread id, by which sleeps_in_poll finds this thread; 0 means that it has not started.
    launch_thread = ::gettid();
    auto later = SingleInstance::claim(options());
    if (!later || later->role() != Role::secondary) return std::string("not secondary");
    auto r = later->hand_over({{"ondrel"}, "/"});
    return r ? std::string("ok") : r.error().message;
  });
  // The agent is still starting while the launch waits for its receipt.
  EXPECT_TRUE(ondrel::testing::eventually(
      [&] { return launch_thread != 0 && ondrel::testing::sleeps_in_poll(::getpid(), launch_thread); }));
  std::atomic<int> launches{0};
  agent->serve(runtime.executor(), [&](LaunchRequest) { ++launches; });
  EXPECT_EQ(handed.get(), "ok");
  // Read without waiting: the count holds because the receipt is sent after the handler has run.
  EXPECT_EQ(launches.load(), 1);
}

TEST_F(SingleInstanceTest, AgentThatNeverAnswersFailsTheLaterLaunch) {
  auto agent = SingleInstance::claim(options());
  ASSERT_EQ(agent->role(), Role::primary);  // never serves
  // The role does not depend on the agent answering, so the claim succeeds though nobody serves;
  // the short timeout then limits the wait for the receipt to 200 ms.
  auto later = SingleInstance::claim(options(200ms));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->role(), Role::secondary);
  auto r = later->hand_over({{"ondrel"}, "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the running agent did not answer in time");
  EXPECT_FALSE(r.error().agent_ended);  // it is still there
}

TEST_F(SingleInstanceTest, AgentEndingDuringTheHandOverLeavesItsPlaceToTheLaunch) {
  // Wrapped in an optional so that reset() below can end the agent in the middle of the test.
  auto agent = std::make_optional(SingleInstance::claim(options(5000ms)));
  ASSERT_EQ((*agent)->role(), Role::primary);  // listening, but it never takes the launch
  auto later = SingleInstance::claim(options(5000ms));
  ASSERT_EQ(later->role(), Role::secondary);
  // The agent ends while the launch waits for its receipt: its queued connection is reset.
  std::atomic<pid_t> launch_thread{0};
  auto handed = std::async(std::launch::async, [&] {
    launch_thread = ::gettid();
    return later->hand_over({{"ondrel"}, "/"});
  });
  EXPECT_TRUE(ondrel::testing::eventually(
      [&] { return launch_thread != 0 && ondrel::testing::sleeps_in_poll(::getpid(), launch_thread); }));
  // Destroying the guard closes its listening socket; Linux then resets the connection still
  // waiting in its queue, and the launch sees error 104.
  agent.reset();
  auto r = handed.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().agent_ended) << r.error().message;
  EXPECT_EQ(r.error().message, "Connection reset by peer (os error 104)");
  // Its place is free: claimed again, the launch is the agent.
  auto again = SingleInstance::claim(options());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->role(), Role::primary);
}

TEST_F(SingleInstanceTest, EndedAgentLeavesThePlaceForTheNext) {
  {
    auto first = SingleInstance::claim(options());
    ASSERT_EQ(first->role(), Role::primary);
  }
  // A socket file left behind by an agent that was killed does not block the next one.
  ASSERT_TRUE(fs::exists(folder_ / "ondrel.lock"));
  // bind() creates the socket file and close() leaves it there, as a killed agent would. bind()
  // fails where the name already exists, so its success also shows that the first agent left no
  // socket file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = socket_address();
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(folder_ / "ondrel.sock"));

  Runtime runtime;
  auto next = SingleInstance::claim(options());
  ASSERT_EQ(next->role(), Role::primary);
  std::atomic<int> launches{0};
  next->serve(runtime.executor(), [&](LaunchRequest) { ++launches; });
  auto later = SingleInstance::claim(options());
  ASSERT_EQ(later->role(), Role::secondary);
  EXPECT_TRUE(later->hand_over({{"ondrel"}, "/"}));
  EXPECT_EQ(launches.load(), 1);
}

TEST_F(SingleInstanceTest, GarbageOnTheSocketIsNotALaunch) {
  Runtime runtime;
  auto agent = SingleInstance::claim(options());
  std::atomic<int> launches{0};
  agent->serve(runtime.executor(), [&](LaunchRequest) { ++launches; });
  // In turn: no JSON, a number among the arguments, no "cwd", and 70000 opening brackets, which is
  // nested as deep as it is long.
  for (std::string junk : {std::string("not json"), std::string(R"({"args":[1],"cwd":"/"})"),
                           std::string(R"({"args":["a"]})"), std::string(70000, '[')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = socket_address();
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    // 0 is an orderly close and -1 a reset or another error; both mean that no byte of a receipt
    // came.
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "no receipt for " << junk.substr(0, 20);
    ::close(fd);
  }
  EXPECT_EQ(launches.load(), 0);
  auto later = SingleInstance::claim(options());
  EXPECT_TRUE(later->hand_over({{"ondrel"}, "/"}));  // still serving
  EXPECT_EQ(launches.load(), 1);
}

TEST_F(SingleInstanceTest, FolderPathTooLongForASocketAddressStillWorks) {
  // 120 characters in one folder name already exceed the 108 bytes of sun_path.
  folder_ = root_ / std::string(120, 'x') / ".ondrel";
  Runtime runtime;
  auto agent = SingleInstance::claim(options());
  ASSERT_EQ(agent->role(), Role::primary);
  std::atomic<int> launches{0};
  agent->serve(runtime.executor(), [&](LaunchRequest) { ++launches; });
  auto later = SingleInstance::claim(options());
  ASSERT_EQ(later->role(), Role::secondary);
  EXPECT_TRUE(later->hand_over({{"ondrel"}, "/"}));
  EXPECT_EQ(launches.load(), 1);
  EXPECT_TRUE(fs::exists(folder_ / "ondrel.sock"));
}

TEST_F(SingleInstanceTest, UnusableFolderRunsWithoutTheGuard) {
  fs::create_directories(folder_.parent_path());
  std::ofstream(folder_) << "a file where the folder should be";
  auto agent = SingleInstance::claim(options());
  ASSERT_TRUE(agent);
  // claim() returns a value here, not an error, so a folder that cannot be used does not keep the
  // agent from starting.
  EXPECT_EQ(agent->role(), Role::alone);
}

}  // namespace
}  // namespace ondrel::app
