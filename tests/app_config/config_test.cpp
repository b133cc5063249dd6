/*
 * Checks the application context compiled into the program and the way it is built. run_inner()
 * yields the context or an error text; build_context_on_thread() runs such a builder on a thread
 * of its own and turns its failure into one prefixed message; load_context_or_exit() ends the
 * process with that message when no context results. Small builders passed in place of the real
 * one let the tests look at the thread and force both kinds of failure. The version and address
 * parsers are tested with tables.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <string>

#include "app/config.h"
#include "core/json.h"

namespace ondrel::app {
namespace {

TEST(AppContext, CarriesTheCompiledInIdentity) {
  const auto context = run_inner();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "Ondrel");
  EXPECT_EQ(context->version, "1.0.0");
  // The version is kept twice, as text and as parsed numbers, and the two have to agree.
  EXPECT_EQ(context->package.version, (SemanticVersion{1, 0, 0}));
  EXPECT_EQ(context->package.name, "ondrel-menu-bar");
  EXPECT_EQ(context->package.authors, "");
  EXPECT_EQ(context->package.description, "");
  EXPECT_EQ(context->identifier, "com.ondrel.menubar");
  EXPECT_EQ(context->dev_url, "http://localhost:1421/");
  EXPECT_EQ(context->content_security_policy, kContentSecurityPolicy);
  EXPECT_EQ(context->deep_link_schemes, std::vector<std::string>{"ondrel"});
  // Compared as dumped text, so an extra or renamed key fails as well as a changed scheme.
  EXPECT_EQ(core::dump(context->plugins), R"({"deep-link":{"desktop":{"schemes":["ondrel"]}}})");
  EXPECT_EQ(context->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));
  EXPECT_EQ(context->permissions, (std::vector<PermissionGrant>{{"settings", "shell:allow-open"}}));
  // Equal pointers, not equal contents: the context refers to the embedded table and makes no copy
  // of it.
  EXPECT_EQ(context->assets.data(), embedded_files().data());
  EXPECT_EQ(context->assets.size(), embedded_files().size());
}

TEST(AppContext, WindowIconIsThe32PixelLogoDecoded) {
  // Copied out, since the result of run_inner() is gone at the end of this statement.
  const WindowIcon icon = run_inner()->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rounded corners are transparent; the centre of the ring's dot is opaque white.
  EXPECT_EQ(icon.rgba[3], 0);
  // Rows of 32 pixels with 4 bytes each: pixel (16, 16) is number 528 and starts at byte 2112,
  // with its alpha at 2115.
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[centre + 0], 255);
  EXPECT_EQ(icon.rgba[centre + 1], 255);
  EXPECT_EQ(icon.rgba[centre + 2], 255);
  EXPECT_EQ(icon.rgba[centre + 3], 255);
}

TEST(AppContext, SemanticVersionParsing) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> want;
  };
  // Exactly three numbers without sign, leading zero, empty part or trailing space; 0 itself is a
  // valid part.
  const Case cases[] = {
      {"1.0.0", SemanticVersion{1, 0, 0}}, {"0.2.0", SemanticVersion{0, 2, 0}},
      {"10.20.30", SemanticVersion{10, 20, 30}}, {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt}, {"01.0.0", std::nullopt},
      {"1.-1.0", std::nullopt}, {"1..0", std::nullopt},
      {"", std::nullopt}, {"1.0.0 ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_semantic_version(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
      if (!got) {
        // The input is quoted unchanged, so the last row gives "1.0.0 " with its trailing space
        // visible.
        EXPECT_EQ(got.error(), std::string("invalid version \"") + c.text + "\"");
      }
    }
  }
}

TEST(AppContext, DevelopmentAddressCheck) {
  // The scheme must be http or https and the host non-empty; a port may be missing, but 0 and
  // 70000 fall outside 1 to 65535. Spaces are refused in host and path.
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:1421/", true}, {"https://127.0.0.1:8443/x", true}, {"http://localhost", true},
      {"ftp://localhost:1421/", false}, {"http://:1421/", false},        {"http://localhost:0/", false},
      {"http://localhost:70000/", false}, {"http://local host/", false}, {"http://localhost/a b", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_dev_url(text), valid) << text;
}

// Packs the calling thread's name and stack size into product_name, because a builder can hand
// back nothing but a context or an error.
std::expected<AppContext, std::string> report_own_thread() {
  pthread_attr_t attr;
  // Reads the attributes of the running thread, not the defaults for new ones; the filled attr has
  // to be destroyed after use.
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  // Linux limits a thread name to 16 bytes with its terminator, and "ondrel-context" takes 15.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  AppContext context;
  context.product_name = std::string(name) + " " + std::to_string(stack);
  return context;
}

TEST(ContextThread, RunsTheBuilderOnANamedThreadWithAnEightMebibyteStack) {
  const auto context = build_context_on_thread(report_own_thread);
  ASSERT_TRUE(context) << context.error();
  // The size has to match exactly: 8388608 bytes.
  EXPECT_EQ(context->product_name, "ondrel-context " + std::to_string(8 * 1024 * 1024));
}

TEST(ContextThread, ReportsTheBuildersFailure) {
  const auto failed = build_context_on_thread([]() -> std::expected<AppContext, std::string> {
    return std::unexpected(std::string("boom"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "creating the compiled-in context failed: boom");

  // An exception leaving a thread's start function would end the process, so it has to be caught
  // on that thread and returned as an ordinary error with the same prefix.
  const auto threw = build_context_on_thread([]() -> std::expected<AppContext, std::string> {
    throw std::runtime_error("bad_alloc-ish");
  });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error(), "creating the compiled-in context failed: bad_alloc-ish");
}

TEST(ContextThreadDeathTest, FailureEndsTheProcessWithStatus101) {
  // Starts the child by running the test binary again instead of continuing from a bare fork,
  // which matters for code that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the child may print nothing else to stderr.
  EXPECT_EXIT(load_context_or_exit([]() -> std::expected<AppContext, std::string> {
                return std::unexpected(std::string("boom"));
              }),
              ::testing::ExitedWithCode(101), "^creating the compiled-in context failed: boom\n$");
}

TEST(ContextThread, TheRealContextLoads) {
  // Without an argument the real builder is used; a failure here would end the whole test program,
  // not just this test.
  const AppContext context = load_context_or_exit();
  EXPECT_EQ(context.product_name, "Ondrel");
}

}  // namespace
}  // namespace ondrel::app
