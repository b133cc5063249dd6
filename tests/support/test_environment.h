#pragma once
// The environment every test program runs in, whatever the machine it runs on has: each
// test program's main (support/main/test_main.cpp) replaces the inherited environment
// before the first test, so that no test can start a user's AI tool, Node.js or npm, write
// to the user's home or reach a user's display or proxy.
//
// What a test program starts with: PATH holding only system_programs(), HOME a temporary
// folder of the process (removed at exit), https_proxy pointing at a closed local port (a
// download that should not happen fails at once), and of the inherited variables only the
// temporary folder and the settings of GoogleTest and the sanitizers. Tests that need more
// put it there themselves (FakeTools prepends its folder to PATH, TempHome sets HOME).

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::testing {

// The folder of links to the system programs tests run by name (sh, sleep, cat, curl, tar,
// ...), made by the build from the system's own folders. A program a test needs that is not
// there fails as "not found": add its name to the list in tests/CMakeLists.txt.
const std::filesystem::path& system_programs();

// A PATH for a test: `first` (its fakes), then system_programs().
std::string test_path(std::initializer_list<std::filesystem::path> first = {});

// A program the test itself starts (Xvfb, dbus-daemon, gio), looked up in the system's own
// folders (/usr/bin, /bin, /usr/sbin, /sbin), never on PATH.
std::optional<std::filesystem::path> system_program(std::string_view name);

// Replaces this process's environment as described above. Called once by main, before any
// thread starts.
void isolate_environment();

// Whether the program was started with CI=true, as continuous-integration services set it:
// there a test that cannot run where it must fails instead of skipping. Read by
// isolate_environment before it replaces the environment.
bool started_in_ci();

}  // namespace ondrel::testing
