/*
 * Checks how the application context is built: a builder runs on a thread of its own, and its
 * result or its failure comes back to the caller. One wrapper turns a failure into process exit,
 * and the process-wide context is built from the embedded files and icon.
 */
#include "app/config.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ondrel::app {
namespace {

TEST(AppContext, HoldsTheEmbeddedFilesAndTheDecodedWindowIcon) {
  const auto context = run_inner();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->assets.data(), embedded_files().data());
  EXPECT_EQ(context->assets.size(), embedded_files().size());

  const WindowIcon icon = context->window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes each. This must hold before the indexing below.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rounded corners are transparent; the centre of the ring's dot is opaque white.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 16, column 16 gives pixel 528, so its bytes start at 2112.
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[centre + 0], 255);
  EXPECT_EQ(icon.rgba[centre + 1], 255);
  EXPECT_EQ(icon.rgba[centre + 2], 255);
  EXPECT_EQ(icon.rgba[centre + 3], 255);
}

TEST(ContextThread, RunsTheBuilderOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  // The builder writes to these locals from the other thread. They can be read afterwards because
  // the call returns only once the builder's result is there.
  const auto context = build_context_on_thread([&]() -> std::expected<AppContext, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    return AppContext{};
  });
  ASSERT_TRUE(context) << context.error();
  // Linux limits thread names to 15 characters, and this one has 14.
  EXPECT_EQ(name, "ondrel-context");
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, ReportsTheBuildersFailure) {
  const auto failed = build_context_on_thread([]() -> std::expected<AppContext, std::string> {
    return std::unexpected(std::string("boom"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "creating the compiled-in context failed: boom");

  // An exception leaving a thread's function would end the process, so it has to be caught there
  // and reported like a returned error.
  const auto threw = build_context_on_thread([]() -> std::expected<AppContext, std::string> {
    throw std::runtime_error("bad_alloc-ish");
  });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error(), "creating the compiled-in context failed: bad_alloc-ish");
}

TEST(ContextThreadDeathTest, FailureEndsTheProcessWithStatus101) {
  // This style runs the test program afresh for the child instead of continuing from a fork, which
  // matters as the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_context_or_exit([]() -> std::expected<AppContext, std::string> {
                return std::unexpected(std::string("boom"));
              }),
              ::testing::ExitedWithCode(101), "^creating the compiled-in context failed: boom\n$");
}

TEST(ContextThread, TheProcessContextIsTheCompiledInOne) {
  const AppContext& context = app_context();
  // Repeated calls must give the same object.
  EXPECT_EQ(&context, &app_context());
  // Equal pointers show that the context views the compiled-in data without copying it.
  EXPECT_EQ(context.assets.data(), embedded_files().data());
  EXPECT_EQ(context.window_icon.rgba.data(), embedded_window_icon().rgba.data());
}

}  // namespace
}  // namespace ondrel::app
