#include "server/system/figma_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace ondrel::server::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH set to `value` for the length of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(FigmaWindow, AsksTheWindowToolForTheFigmaWindowWithoutWaiting) {
  fs::path dir = ondrel::testing::make_temp_dir("ondrel-wmctrl-");
  fs::path record = dir / "called";
  ASSERT_TRUE(core::write_file_atomic(dir / "wmctrl",
                                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                          record.string() + ".tmp\nmv " + record.string() + ".tmp " +
                                          record.string() + "\nsleep 5\n",
                                      0755));
  core::Runtime runtime(2);
  {
    ScopedPath path(dir.string() + ":/usr/bin:/bin");
    auto started = std::chrono::steady_clock::now();
    activate_figma_window(runtime.executor());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  for (int i = 0; i < 250 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(core::read_file(record).value_or("<not called>"), "-a\nFigma\n");
  fs::remove_all(dir);
}

TEST(FigmaWindow, MissingToolIsIgnored) {
  fs::path dir = ondrel::testing::make_temp_dir("ondrel-empty-path-");
  core::Runtime runtime(2);
  ScopedPath path(dir.string());
  activate_figma_window(runtime.executor());  // nothing to start: no throw, no wait
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ondrel::server::system
