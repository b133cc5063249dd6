// Loading the shell's modules: only with a display, and only from beside the program.

#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace ondrel::platform {
namespace {

// An empty variable counts as unset: two empty ones give no display, while an empty DISPLAY beside
// a set WAYLAND_DISPLAY still gives one.
TEST(ShellModules, ADisplayIsAnX11OrAWaylandOneThatIsSet) {
  struct Case {
    std::optional<std::string> x11, wayland;
    bool display;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", "", false},
      {":1", std::nullopt, true},
      {"", "wayland-0", true},
      {std::nullopt, "wayland-0", true},
  };
  for (const auto& c : cases) {
    // Both variables are controlled in each round, so the display of the machine running the tests
    // does not decide the result.
    testing::ScopedEnv x11("DISPLAY", c.x11);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(has_display(), c.display) << c.x11.value_or("(unset)") << " / " << c.wayland.value_or("(unset)");
  }
}

TEST(ShellModules, AMissingModuleIsLookedForBesideTheProgramOnly) {
  testing::ScopedEnv path("LD_LIBRARY_PATH", "/tmp");
  auto loaded = load_module_symbol("ondrel-no-such-module.so", "entry");
  ASSERT_FALSE(loaded);
  // The expected folder is taken from the running test binary, so it holds wherever that was
  // built. The error must contain this full path.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ondrel-no-such-module.so";
  EXPECT_NE(loaded.error().find(beside.string()), std::string::npos) << loaded.error();
}

}  // namespace
}  // namespace ondrel::platform
