/*
 * Runs the node status and prerequisite checks against small shell scripts that play `node` and
 * `npm`, in a temporary HOME and a temporary work folder. The fixture gives the checks a program
 * lookup of its own that counts requests for `node`, so a test can tell a private copy that was
 * used directly from one reached through the lookup. Scripts have to be in place before a check
 * runs, as the check starts them as child processes. The table tests share one fixture across
 * their cases, so they clear the folders first and, where the count matters, reset it too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "cli/node_manager/node_status.h"
#include "cli/setup/prerequisites.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/task.h"
#include "support/script.h"
#include "support/temp_home.h"

namespace ondrel::cli::node_manager {
namespace {
namespace fs = std::filesystem;
using testing::write_script;

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : work_(testing::make_temp_dir("ondrel-status-")) {}
  ~StatusTest() override { fs::remove_all(work_); }

  fs::path managed_bin() const { return home_.path() / ".ondrel" / "node" / "bin"; }
  fs::path machine_bin() const { return work_ / "machine-bin"; }

  // Looks in the "machine" folder, then the private bin folder, like the real lookup does
  // with its last folder; counts the look-ups of "node".
  NodeConfig config() {
    // The lookup is returned to the caller, so it copies `dirs`, a local, but it reaches the
    // counter through `this`: the config must not outlive the fixture.
    NodeConfig c;
    const std::vector<fs::path> dirs = {machine_bin(), managed_bin()};
    c.find_program = [dirs, this](std::string_view name) -> std::optional<fs::path> {
      // Counted before the search, so a lookup that finds nothing still counts, while one for
      // `npm` leaves the number alone.
      if (name == "node") ++node_lookups_;
      for (const auto& d : dirs) {
        // With an error code, a folder that cannot be examined reads as "not here" and the search
        // goes on, where the other overload would throw.
        std::error_code ec;
        if (fs::exists(d / name, ec)) return d / name;
      }
      return std::nullopt;
    };
    return c;
  }

  // Blocks until the check has finished, so a test may read `node_lookups_` right after it.
  NodeStatus status() { return runtime_.block_on(check_status(config())); }
  std::optional<std::string> version_of(const fs::path& p) { return runtime_.block_on(get_node_version(p)); }

  testing::TempHome home_;
  fs::path work_;
  core::Runtime runtime_{2};
  int node_lookups_ = 0;
};

// An empty string and no value are different results here: a script that exits with 0 and prints
// nothing gives "", while a failed start, a non-zero exit or a signal gives no value even if a
// version was printed first. The byte \377 is not valid UTF-8 and comes back as the three bytes EF
// BF BD, the replacement character.
TEST_F(StatusTest, VersionProbeTakesTrimmedOutputOfACleanExitOnly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "echo v22.14.0\n", "v22.14.0"},
      {"white space around", "printf '  \\tv23.1.0\\n\\n'\n", "v23.1.0"},
      {"nothing printed", "exit 0\n", ""},
      {"non-zero exit after printing", "echo v22.14.0; exit 1\n", std::nullopt},
      {"killed by a signal", "echo v22.14.0; kill -9 $$\n", std::nullopt},
      {"invalid UTF-8 replaced", "printf 'v22.\\377.0'\n", "v22.\xEF\xBF\xBD.0"},
      {"standard error ignored", "echo noise >&2; echo v22.0.0\n", "v22.0.0"},
  };
  // Numbered names (node1, node2 and so on) give every case a fresh file, so no script of an
  // earlier case is overwritten.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path script = work_ / ("node" + std::to_string(++n));
    write_script(script, c.body);
    EXPECT_EQ(version_of(script), c.expected) << c.name;
  }
  EXPECT_EQ(version_of(work_ / "absent"), std::nullopt);
  EXPECT_EQ(version_of(work_), std::nullopt);  // a folder cannot be started
}

// Returns how long a 50 ms timer really took while the probe was under way. If the probe blocked
// the thread, the timer's completion could not be handled until the child had ended, and the
// result would be near 5 s instead.
boost::asio::awaitable<std::chrono::steady_clock::duration> probe_while_ticking(fs::path node) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  // Spawned, not awaited, so that the probe and the timer are pending together.
  auto probe = core::spawn(executor, get_node_version(std::move(node)));
  asio::steady_timer tick(executor, std::chrono::milliseconds(50));
  co_await tick.async_wait(asio::use_awaitable);
  // Taken before the join, which waits for the child and would add its whole run time to the
  // measurement.
  const auto ticked = std::chrono::steady_clock::now() - started;
  auto version = co_await probe.join();
  EXPECT_EQ(version.value(), "v22.14.0");
  co_return ticked;
}

// With a single worker thread, a timer still fires while a slow `--version` child runs: in
// ten times its 50 ms, long before the child's 5 s are up.
TEST_F(StatusTest, ProbeDoesNotHoldTheWorkerThread) {
  // A runtime of its own, because the fixture's has two workers and the second could serve the
  // timer while the first was blocked.
  core::Runtime single{1};
  write_script(work_ / "slow-node", "sleep 5; echo v22.14.0\n");
  const auto ticked = single.block_on(probe_while_ticking(work_ / "slow-node"));
  EXPECT_LT(ticked, std::chrono::milliseconds(500));
}

// A count of 0 shows that the private copy was accepted without any lookup; the other cases need
// exactly one. `managed` and `managed_path` are set just for a usable private copy: v18.0.0 found
// through the lookup is reported as an ordinary old node, although it lies in the private folder.
// A node that exits with 3 gives the same status as no node at all, but one that prints nothing
// keeps an empty version.
TEST_F(StatusTest, PrefersAUsablePrivateCopyAndFallsBackToTheMachinesNode) {
  struct Case {
    const char* name;
    const char* managed;  // script body of the private node, nullptr: none
    const char* machine;  // script body of the machine's node, nullptr: none
    NodeStatus expected;
    int node_lookups;
  };
  const std::string dir = (home_.path() / ".ondrel" / "node").string();
  const Case cases[] = {
      {"private copy usable", "echo v22.14.0\n", "echo v23.0.0\n", {true, "v22.14.0", true, true, dir}, 0},
      {"no private copy, old machine node", nullptr, "echo v20.11.1\n",
       {false, "v20.11.1", false, false, std::nullopt}, 1},
      {"private copy too old, machine node usable", "echo v18.0.0\n", "echo v22.3.0\n",
       {true, "v22.3.0", true, false, std::nullopt}, 1},
      // With no other node the lookup reaches the old private copy through its bin folder.
      {"private copy too old and alone", "echo v18.0.0\n", nullptr, {false, "v18.0.0", false, false, std::nullopt}, 1},
      {"no node anywhere", nullptr, nullptr, {}, 1},
      {"machine node fails", nullptr, "echo v22.3.0; exit 3\n", {}, 1},
      {"machine node prints nothing", nullptr, "exit 0\n", {false, "", false, false, std::nullopt}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts of the case before would otherwise still be found; removing a folder that does not
    // exist is no error.
    fs::remove_all(home_.path() / ".ondrel");
    fs::remove_all(machine_bin());
    if (c.managed) write_script(managed_bin() / "node", c.managed);
    if (c.machine) write_script(machine_bin() / "node", c.machine);
    // The counter adds up over the life of the fixture, so without this the second case would
    // start from the first one's count.
    node_lookups_ = 0;
    EXPECT_EQ(status(), c.expected);
    EXPECT_EQ(node_lookups_, c.node_lookups);
  }
}

TEST_F(StatusTest, TheTypedReplyOfAManagedStatus) {
  write_script(managed_bin() / "node", "echo v22.14.0\n");
  // The folder differs from run to run and is spliced into the expected text as it is, which works
  // as long as the path holds no character that JSON escapes.
  EXPECT_EQ(core::dump(to_ordered_json(status())),
            R"({"available":true,"version":"v22.14.0","meets_minimum":true,"managed":true,"managed_path":")" +
                (home_.path() / ".ondrel" / "node").string() + R"("})");
}

TEST_F(StatusTest, PrerequisitesReportNodeAndNpmSeparately) {
  struct Case {
    const char* name;
    const char* managed_node;
    const char* machine_node;
    bool machine_npm;
    bool managed_npm;
    std::string reply;
  };
  const Case cases[] = {
      {"nothing installed", nullptr, nullptr, false, false,
       R"({"managedNode":false,"nodeInstalled":false,"nodeMeetsMinimum":false,"nodeVersion":null,"npmInstalled":false})"},
      {"old machine node with its npm", nullptr, "echo v20.11.1\n", true, false,
       R"({"managedNode":false,"nodeInstalled":true,"nodeMeetsMinimum":false,"nodeVersion":"v20.11.1","npmInstalled":true})"},
      {"private copy with its npm", "echo v22.14.0\n", nullptr, false, true,
       R"({"managedNode":true,"nodeInstalled":true,"nodeMeetsMinimum":true,"nodeVersion":"v22.14.0","npmInstalled":true})"},
      {"npm without any node", nullptr, nullptr, true, false,
       R"({"managedNode":false,"nodeInstalled":false,"nodeMeetsMinimum":false,"nodeVersion":null,"npmInstalled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".ondrel");
    fs::remove_all(machine_bin());
    fs::create_directories(machine_bin());
    if (c.managed_node) write_script(managed_bin() / "node", c.managed_node);
    if (c.machine_node) write_script(machine_bin() / "node", c.machine_node);
    if (c.machine_npm) write_script(machine_bin() / "npm", "exit 0\n");
    if (c.managed_npm) write_script(managed_bin() / "npm", "exit 0\n");
    auto p = runtime_.block_on(setup::check_prerequisites(config()));
    EXPECT_EQ(core::dump(setup::to_json(p)), c.reply);
  }
}

}  // namespace
}  // namespace ondrel::cli::node_manager
