#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "support/eventually.h"
#include "support/held_call.h"
#include "support/temp_home.h"

namespace ondrel::settings {
namespace {

using testing::mode_of;

std::filesystem::path settings_file(const ondrel::testing::TempHome& home) {
  return home.path() / ".ondrel" / "settings.json";
}

void write_settings(const ondrel::testing::TempHome& home, std::string_view text) {
  core::create_dirs(home.path() / ".ondrel", 0700).value();
  core::write_file_atomic(settings_file(home), text, 0600).value();
}

TEST(SettingsStore, NoFileGivesDefaultsAndWritesNothingUntilAChange) {
  ondrel::testing::TempHome home;
  SettingsStore store;
  EXPECT_EQ(store.get(), (Settings{std::nullopt, false, false}));
  EXPECT_EQ(mode_of(home.path() / ".ondrel"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(settings_file(home)));

  store.set_onboarded(true);
  EXPECT_EQ(core::read_file(settings_file(home)).value(), "{\n  \"onboarded\": true,\n  \"autostart\": false\n}");
  EXPECT_EQ(mode_of(settings_file(home)), 0600u);
}

// Writes stay best-effort, but none fails unseen: the log names the file and the reason.
TEST(SettingsStore, AFailedWriteIsLoggedWithTheFileAndTheReason) {
  ondrel::testing::TempHome home;
  const auto log_file = home.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log_file));
  SettingsStore store;
  // A folder with something in it holds the file's place: the write cannot replace it.
  std::filesystem::create_directories(settings_file(home) / "inside");
  store.set_active_cli("gemini");
  core::close_log_file();

  EXPECT_EQ(store.get().active_cli, "gemini");  // memory keeps the change
  const std::string log = core::read_file(log_file).value_or("");
  EXPECT_NE(log.find(" [ERROR] [settings] failed to write " + settings_file(home).string() + ": "), std::string::npos)
      << log;
  EXPECT_NE(log.find("(os error 21)\n"), std::string::npos) << log;  // EISDIR
  // The write left no temporary behind.
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".ondrel")) {
    EXPECT_EQ(entry.path().filename(), "settings.json");
  }
}

// The failure reaches the caller, so that a reply never says saved when the file was not.
TEST(SettingsStore, AFailedWriteIsReportedAndMemoryKeepsTheChange) {
  ondrel::testing::TempHome home;
  SettingsStore store;
  std::filesystem::create_directories(settings_file(home) / "inside");
  auto changed = store.set_autostart(true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ChangeError::Kind::not_saved);
  EXPECT_EQ(changed.error().reason, core::os_error_text(EISDIR));
  EXPECT_TRUE(store.get().autostart);
  EXPECT_FALSE(store.persist());
  EXPECT_EQ(store.set_active_cli("nope").error().kind, ChangeError::Kind::invalid);

  std::filesystem::remove_all(settings_file(home));
  EXPECT_TRUE(store.set_onboarded(true));
  EXPECT_EQ(core::read_file(settings_file(home)).value(), "{\n  \"onboarded\": true,\n  \"autostart\": true\n}");
}

// Settings that could not be written are written once the disk takes writes again, as they
// stand then, and are read at the next start.
TEST(SettingsStore, SettingsThatCouldNotBeWrittenAreWrittenOnceTheyCanBe) {
  ondrel::testing::TempHome home;
  const auto log_file = home.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log_file));
  {
    SettingsStore store;
    std::filesystem::create_directories(settings_file(home) / "inside");
    ASSERT_FALSE(store.set_onboarded(true));
    ASSERT_FALSE(store.set_active_cli("codex"));
    std::filesystem::remove_all(settings_file(home));
    core::configure_write_retry({.interval = std::chrono::milliseconds(50)});
    const bool written = ondrel::testing::eventually([&] { return std::filesystem::exists(settings_file(home)); },
                                                     std::chrono::seconds(10));
    core::configure_write_retry({});
    ASSERT_TRUE(written);
  }
  core::close_log_file();
  EXPECT_EQ(SettingsStore().get(), (Settings{"codex", true, false}));
  EXPECT_EQ(mode_of(settings_file(home)), 0600u);
  const std::string log = core::read_file(log_file).value_or("");
  EXPECT_NE(log.find(" [INFO] [settings] wrote " + settings_file(home).string() + " after an earlier write failed\n"),
            std::string::npos)
      << log;
}

// A FIFO (or any other non-regular file) at the settings path must not hold the start: it is
// never opened for a wait, reads as defaults and is logged once at WARN.
TEST(SettingsStore, AFifoInPlaceOfTheFileIsNeverWaitedOn) {
  ondrel::testing::TempHome home;
  const auto log_file = home.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log_file));
  core::create_dirs(home.path() / ".ondrel", 0700).value();
  ASSERT_EQ(::mkfifo(settings_file(home).c_str(), 0600), 0);

  auto loading = std::async(std::launch::async, [] { return SettingsStore().get(); });
  const bool finished = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) {
    // Lets a blocked open go on, so that the test ends with its failure instead of hanging.
    core::Fd writer(::open(settings_file(home).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    loading.wait();
  }
  core::close_log_file();
  ASSERT_TRUE(finished) << "opening the settings file waited on the FIFO";
  EXPECT_EQ(loading.get(), (Settings{std::nullopt, false, false}));
  const std::string log = core::read_file(log_file).value_or("");
  const std::string warn = " [WARN] [settings] " + settings_file(home).string() + " is not a regular file";
  EXPECT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_EQ(log.find(warn), log.rfind(warn)) << log;
}

TEST(SettingsStore, GoldenFile) {
  ondrel::testing::TempHome home;
  SettingsStore store;
  SettingsStore other = store;  // copies share one state
  ASSERT_TRUE(other.set_active_cli("codex"));
  store.set_onboarded(true);
  const auto golden = core::read_file(std::filesystem::path(ONDREL_TEST_FIXTURES) / "jobs" / "settings.json");
  EXPECT_EQ(core::read_file(settings_file(home)).value(), golden.value());
  EXPECT_EQ(other.get(), (Settings{"codex", true, false}));
}

TEST(SettingsStore, ReadingTheFile) {
  const Settings defaults{std::nullopt, false, false};
  struct Case {
    std::string text;
    Settings expected;
  };
  const Case cases[] = {
      {R"({"onboarded": true})", {std::nullopt, true, true}},  // a missing autostart reads as true
      {R"({"active_cli": null, "onboarded": false, "autostart": false})", {std::nullopt, false, false}},
      {R"({"active_cli": "gemini", "onboarded": true, "autostart": true, "theme": "dark"})", {"gemini", true, true}},
      {R"({"active_cli": "other-tool"})", {"other-tool", false, true}},
      {"{}", {std::nullopt, false, true}},
      // Unusable as a whole: every field takes the default, even a valid "onboarded".
      {R"({"onboarded": true, "autostart": "yes"})", defaults},
      {R"({"onboarded": true, "onboarded": true})", defaults},
      {R"({"onboarded": null})", defaults},
      {R"({"active_cli": 3, "onboarded": true})", defaults},
      {R"({"onboarded": true)", defaults},
      {"not json", defaults},
      {"", defaults},
      {R"(["onboarded"])", defaults},
      // Not one JSON value and nothing else.
      {"\xEF\xBB\xBF{\"onboarded\": true}", defaults},
      {std::string("{\"onboarded\": true}\0{}", 22), defaults},
  };
  for (const auto& c : cases) {
    ondrel::testing::TempHome home;
    write_settings(home, c.text);
    SettingsStore store;
    EXPECT_EQ(store.get(), c.expected) << ::testing::PrintToString(c.text);
  }
}

TEST(SettingsStore, NullToolIsWrittenBackWithoutIt) {
  ondrel::testing::TempHome home;
  write_settings(home, R"({"active_cli": null, "onboarded": false, "autostart": false})");
  SettingsStore store;
  store.persist();
  EXPECT_EQ(core::read_file(settings_file(home)).value(), "{\n  \"onboarded\": false,\n  \"autostart\": false\n}");
}

TEST(SettingsStore, SetActiveCliAcceptsExactlyTheThreeTools) {
  for (const char* cli : {"claude", "codex", "gemini"}) {
    ondrel::testing::TempHome home;
    SettingsStore store;
    EXPECT_TRUE(store.set_active_cli(cli)) << cli;
    EXPECT_EQ(store.get().active_cli, cli);
    // A store whose file did not exist gets all three keys.
    EXPECT_EQ(core::read_file(settings_file(home)).value(),
              std::string("{\n  \"active_cli\": \"") + cli + "\",\n  \"onboarded\": false,\n  \"autostart\": false\n}");
  }
  ondrel::testing::TempHome home;
  SettingsStore store;
  for (std::string_view cli : {"Claude", "", "claude ", "cursor", "codex\n", "gemini-cli"}) {
    EXPECT_FALSE(store.set_active_cli(cli)) << cli;
  }
  EXPECT_FALSE(store.get().active_cli.has_value());
  EXPECT_FALSE(std::filesystem::exists(settings_file(home)));
}

TEST(SettingsStore, AutostartAndReloadAfterRestart) {
  ondrel::testing::TempHome home;
  {
    SettingsStore store;
    store.set_autostart(true);
    ASSERT_TRUE(store.set_active_cli("gemini"));
  }
  SettingsStore reloaded;
  EXPECT_EQ(reloaded.get(), (Settings{"gemini", false, true}));
}

TEST(SettingsStore, RacingSettersLeaveTheNewestSettingsOnDisk) {
  ondrel::testing::TempHome home;
  SettingsStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        switch ((t + i) % 3) {
          case 0: store.set_onboarded(i % 2 == 0); break;
          case 1: store.set_autostart(i % 2 == 1); break;
          case 2: store.set_active_cli(i % 2 ? "claude" : "codex"); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(core::read_file(settings_file(home)).value(), render_settings_file(store.get()));
}

// Two setters race to the file: the first one's copy is taken, and its write is held until
// the second one's newer settings are on disk. The older copy, written last, must not
// replace them.
TEST(SettingsStore, AnOlderCopyWrittenLastNeverReplacesTheNewerFile) {
  ondrel::testing::TempHome home;
  ondrel::testing::HeldCall held;
  SettingsStore store(SettingsStoreConfig{.before_file_write = held.hook()});

  held.arm();
  std::thread first([&] { EXPECT_TRUE(store.set_onboarded(true)); });
  const bool first_held = held.wait_held();
  if (first_held) {
    EXPECT_TRUE(store.set_autostart(true));
  }
  held.release();
  first.join();
  ASSERT_TRUE(first_held);

  EXPECT_EQ(store.get(), (Settings{std::nullopt, true, true}));
  EXPECT_EQ(core::read_file(settings_file(home)).value(), render_settings_file(store.get()));
}

}  // namespace
}  // namespace ondrel::settings
