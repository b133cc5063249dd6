#include "jobs/job_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/allocator.h"
#include "core/cpu_pool.h"
#include "core/files.h"
#include "core/log.h"
#include "jobs/job_file.h"
#include "jobs/job_fixtures.h"
#include "jobs/job_view.h"
#include "support/eventually.h"
#include "support/held_call.h"
#include "support/resident.h"
#include "support/temp_home.h"

namespace ondrel::jobs {
namespace {

using namespace std::chrono_literals;
using test::ago;
using test::finished_job;
using test::mode_of;
using test::recent;
using test::write_job;

std::filesystem::path jobs_dir(const ondrel::testing::TempHome& home) { return home.path() / ".ondrel" / "jobs"; }

std::size_t count_held(const JobStore& store, const std::vector<std::string>& ids) {
  std::size_t n = 0;
  for (const auto& id : ids) n += store.get_job(id).has_value();
  return n;
}

// Ids "job-000", "job-001", ... whose created_at grows with the number.
std::vector<std::string> write_finished_jobs(const std::filesystem::path& dir, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "job-%03d", i);
    write_job(dir, finished_job(id, recent(i, ".5"), i % 2 ? "failed" : "complete"));
    ids.push_back(id);
  }
  return ids;
}

// Brings `job` into the store as an analysis and the chats about it do: created queued, run,
// finished, then chatted about; the store writes the file on the way.
void finish_as_an_analysis_does(JobStore& store, const Job& job) {
  const std::string id = store.create_job(test::job_of({.job_id = job.job_id,
                                                        .project_id = job.project_id,
                                                        .cli = job.cli,
                                                        .status = "queued",
                                                        .created_at = job.created_at,
                                                        .figma_file_key = job.figma_file_key,
                                                        .figma_page_id = job.figma_page_id,
                                                        .figma_page_name = job.figma_page_name}));
  store.update_status(id, "running");
  if (job.cli_model) store.set_cli_model(id, *job.cli_model);
  if (job.status == status::complete) {
    store.complete_job(id, test::result_text(job), job.cli_session_id);
  } else {
    store.fail_job(id, job.error->type, job.error->message);
    if (job.cli_session_id) store.update_session_id(id, *job.cli_session_id);
  }
  for (const auto& message : job.chat_history) store.add_chat_message(id, message.role, message.content);
}

TEST(JobStore, PersistedFileIsTheGoldenFileAndLoadsBack) {
  ondrel::testing::TempHome home;
  Job job = test::golden_failed_job();
  Job recent_job = job;
  recent_job.job_id = "recent";
  recent_job.created_at = recent(0, ".123456");
  {
    JobStore store;
    EXPECT_EQ(mode_of(store.jobs_dir()), 0700u);
    finish_as_an_analysis_does(store, job);
    finish_as_an_analysis_does(store, recent_job);
    const auto file = store.jobs_dir() / (job.job_id + ".json");
    EXPECT_EQ(core::read_file(file).value(), test::read_fixture("failed_job.json"));
    EXPECT_EQ(mode_of(file), 0600u);
  }
  JobStore reloaded;
  EXPECT_EQ(reloaded.get_job("recent"), recent_job);
  // The golden job's creation time lies long past: the prune pass removed it.
  EXPECT_FALSE(reloaded.get_job(job.job_id).has_value());
}

// Writes stay best-effort, but none fails unseen: the log names the file and the reason.
TEST(JobStore, AFailedWriteIsLoggedWithTheFileAndTheReason) {
  ondrel::testing::TempHome home;
  const auto log_file = home.path() / "agent.log";
  ASSERT_TRUE(core::open_log_file(log_file));
  JobStore store;
  const std::string id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  // The folder is gone and a file holds its place: no write can reach it.
  std::filesystem::remove_all(store.jobs_dir());
  ASSERT_TRUE(core::write_file_atomic(store.jobs_dir(), "in the way", 0600));

  store.complete_job(id, core::dump(json{{"overallScore", 70}}), std::nullopt);
  store.add_chat_message(id, "user", "saved?");  // the next write fails too
  core::close_log_file();

  EXPECT_EQ(store.get_job(id)->status, "complete");  // memory keeps the change
  const std::string log = core::read_file(log_file).value_or("");
  const std::string line = " [ERROR] [jobs] failed to write " + (store.jobs_dir() / (id + ".json")).string() +
                           ": Not a directory (os error 20)\n";
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

// A job whose file could not be written is written once the disk takes writes again: at the
// next write that lands, or on the timer when none comes; the job is there at the next start.
TEST(JobStore, AFileThatCouldNotBeWrittenIsWrittenOnceItCanBeAndLoadsAfterARestart) {
  struct Case {
    const char* name;
    bool by_timer;
  };
  // The case without the timer first: its wait is far shorter than the minute between tries.
  for (const Case& c : {Case{"at the next write that lands", false}, Case{"on the timer", true}}) {
    SCOPED_TRACE(c.name);
    ondrel::testing::TempHome home;
    const auto log_file = home.path() / "agent.log";
    ASSERT_TRUE(core::open_log_file(log_file));
    std::string id;
    std::filesystem::path file;
    {
      JobStore store;
      id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
      file = store.jobs_dir() / (id + ".json");
      // The folder is gone and a file holds its place: no write can reach it.
      std::filesystem::remove_all(store.jobs_dir());
      ASSERT_TRUE(core::write_file_atomic(store.jobs_dir(), "in the way", 0600));
      store.complete_job(id, core::dump(json{{"overallScore", 70}}), std::nullopt);
      store.add_chat_message(id, "user", "still there?");  // a newer version, also not written
      EXPECT_EQ(store.get_job(id)->status, "complete");    // the plugin sees it as before

      std::filesystem::remove(store.jobs_dir());
      core::create_dirs(store.jobs_dir(), 0700).value();
      if (c.by_timer) {
        core::configure_write_retry({.interval = 50ms});
      } else {
        ASSERT_TRUE(core::write_file_atomic(home.path() / ".ondrel" / "other.json", "{}", 0600));
      }
      const bool written = ondrel::testing::eventually(
          [&] {
            auto text = core::read_file(file);
            return text && parse_job_file(*text).has_value();
          },
          10s);
      core::configure_write_retry({});
      ASSERT_TRUE(written);
      EXPECT_EQ(mode_of(file), 0600u);
    }
    core::close_log_file();
    JobStore restarted;
    auto loaded = restarted.get_job(id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->status, "complete");
    EXPECT_EQ(loaded->result, (json{{"overallScore", 70}}));
    ASSERT_EQ(loaded->chat_history.size(), 1u);
    EXPECT_EQ(loaded->chat_history[0].content, "still there?");
    const std::string log = core::read_file(log_file).value_or("");
    EXPECT_NE(log.find(" [INFO] [jobs] wrote " + file.string() + " after an earlier write failed\n"), std::string::npos)
        << log;
  }
}

// A write tried again never puts back an older version over one that landed meanwhile.
TEST(JobStore, AWriteTriedAgainNeverReplacesANewerFile) {
  ondrel::testing::TempHome home;
  JobStore store;
  const std::string id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  const auto file = store.jobs_dir() / (id + ".json");
  std::filesystem::remove_all(store.jobs_dir());
  ASSERT_TRUE(core::write_file_atomic(store.jobs_dir(), "in the way", 0600));
  store.complete_job(id, core::dump(json{{"overallScore", 70}}), std::nullopt);  // left to be tried again
  ASSERT_GT(core::pending_write_count(), 0u);

  std::filesystem::remove(store.jobs_dir());
  core::create_dirs(store.jobs_dir(), 0700).value();
  store.add_chat_message(id, "user", "newer");  // lands, and brings the older one on
  ASSERT_TRUE(ondrel::testing::eventually([] { return core::pending_write_count() == 0; }, 10s));
  auto text = core::read_file(file);
  ASSERT_TRUE(text);
  auto on_disk = parse_job_file(*text);
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->chat_history.size(), 1u);
  EXPECT_EQ(on_disk->chat_history[0].content, "newer");
}

TEST(JobStore, OnlyFinishedJobsAreWritten) {
  ondrel::testing::TempHome home;
  JobStore store;
  for (const char* s : {"queued", "running", "partial", "Complete"}) {
    const std::string id = store.create_job(finished_job(std::string("j-") + s, recent(0), s));
    // The changes that write a finished job's file.
    store.update_session_id(id, "s");
    store.add_chat_message(id, "user", "hi");
    store.append_insight(id, json{{"title", "t"}});
  }
  EXPECT_TRUE(std::filesystem::is_empty(store.jobs_dir()));
}

TEST(JobStore, LoadSkipsBadFilesWithoutLosingOthers) {
  ondrel::testing::TempHome home;
  const auto dir = jobs_dir(home);
  write_job(dir, finished_job("good-1", recent(0)));
  write_job(dir, finished_job("inside-id", recent(0)), "other-name.json");
  const std::string good_text = test::file_text(finished_job("not-json-ext", recent(0)));
  const std::pair<const char*, std::string> bad_files[] = {
      {"truncated.json", good_text.substr(0, good_text.size() / 2)},
      {"garbage.json", "{{ not json at all"},
      {"empty.json", ""},
      {"wrong-type.json", R"({"job_id":"wt","project_id":"p","cli":"c","status":["complete"]})"},
      {"duplicate.json", R"({"job_id":"dup","project_id":"p","cli":"c","status":"complete","cli":"d"})"},
      {"unsafe-dotdot.json", R"({"job_id":"..","project_id":"p","cli":"c","status":"complete"})"},
      {"unsafe-slash.json", R"({"job_id":"../../evil","project_id":"p","cli":"c","status":"complete"})"},
      {"unsafe-empty.json", R"({"job_id":"","project_id":"p","cli":"c","status":"complete"})"},
      {"unsafe-nul.json", R"({"job_id":"a\u0000b","project_id":"p","cli":"c","status":"complete"})"},
      {"not-json-ext.txt", good_text},
      // One JSON value and nothing else, or not JSON.
      {"bom.json", "\xEF\xBB\xBF" + test::file_text(finished_job("bom", recent(0)))},
      {"nul.json", test::file_text(finished_job("nul", recent(0))) + std::string("\0{}", 3)},
      {"upper.JSON", test::file_text(finished_job("upper", recent(0)))},
      // What a crash in the middle of a write leaves behind.
      {"good-1.json.tmp.123.4", R"({"job_id":"good-1","proj)"},
  };
  for (const auto& [name, text] : bad_files) core::write_file_atomic(dir / name, text, 0600).value();
  std::filesystem::create_directory(dir / "folder.json");

  JobStore store;
  EXPECT_TRUE(store.get_job("good-1").has_value());
  EXPECT_TRUE(store.get_job("inside-id").has_value());
  for (const char* id : {"wt", "dup", "..", "../../evil", "", "not-json-ext", "upper", "other-name", "bom", "nul"}) {
    EXPECT_FALSE(store.get_job(id).has_value()) << id;
  }
  EXPECT_FALSE(store.get_job(std::string("a\0b", 3)).has_value());
  // Loading never deletes what it cannot read.
  EXPECT_TRUE(std::filesystem::exists(dir / "truncated.json"));
}

// What the folder's listing makes of each kind of name and entry: a job file is a regular
// file, or a link to one, whose name ends in ".json" after something else.
TEST(JobStore, LoadTakesRegularJsonFilesAndLinksToThemOnly) {
  ondrel::testing::TempHome home;
  const auto dir = jobs_dir(home);
  namespace fs = std::filesystem;
  const fs::path outside = home.path() / "elsewhere";
  fs::create_directories(outside / "folder");
  write_job(outside, finished_job("linked", recent(0)));
  struct Case {
    const char* name;
    const char* id;  // the job its file holds, if any
    std::function<void(const fs::path&)> make;
    bool taken;
  };
  const auto job_file = [](const char* id) {
    return [id](const fs::path& at) { core::write_file_atomic(at, test::file_text(finished_job(id, recent(0))), 0600).value(); };
  };
  const Case cases[] = {
      {"plain.json", "plain", job_file("plain"), true},
      {"..json", "dots", job_file("dots"), true},
      {".json", "all-extension", job_file("all-extension"), false},
      {"link.json", "linked", [&](const fs::path& at) { fs::create_symlink(outside / "linked.json", at); }, true},
      {"folder-link.json", nullptr, [&](const fs::path& at) { fs::create_directory_symlink(outside / "folder", at); },
       false},
      {"broken.json", nullptr, [&](const fs::path& at) { fs::create_symlink(outside / "gone.json", at); }, false},
      {"fifo.json", nullptr, [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"folder.json", nullptr, [](const fs::path& at) { fs::create_directory(at); }, false},
      {"plain.json.bak", "backup", job_file("backup"), false},
  };
  core::create_dirs(dir, 0700).value();
  for (const auto& c : cases) c.make(dir / c.name);
  JobStore store;
  for (const auto& c : cases) {
    if (c.id != nullptr) {
      EXPECT_EQ(store.get_job(c.id).has_value(), c.taken) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(outside / "linked.json"));
}

// Jobs of one id in many files: the file listed last wins, however the files are shared out.
TEST(JobStore, TheLaterOfTwoFilesOfOneIdWinsAcrossTheWholeListing) {
  ondrel::testing::TempHome home;
  const auto dir = jobs_dir(home);
  constexpr int kFiles = 300;
  constexpr int kIds = 7;
  for (int i = 0; i < kFiles; ++i) {
    Job job = finished_job("id-" + std::to_string(i % kIds), recent(i));
    job.project_id = "file-" + std::to_string(i);
    write_job(dir, job, "f" + std::to_string(i) + ".json");
  }
  // The listing's order is the folder's own.
  std::map<std::string, std::string> last_file_of;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string stem = entry.path().stem().string();
    const int i = std::stoi(stem.substr(1));
    last_file_of["id-" + std::to_string(i % kIds)] = "file-" + std::to_string(i);
  }
  ASSERT_EQ(last_file_of.size(), static_cast<std::size_t>(kIds));
  JobStore store;
  for (const auto& [id, file] : last_file_of) {
    auto job = store.get_job(id);
    ASSERT_TRUE(job) << id;
    EXPECT_EQ(job->project_id, file) << id;
  }
}

// What the writes of an ended agent left is removed as the folder is read, when asked; the rest
// stays, job files load either way.
TEST(JobStore, LoadRemovesTheTemporariesOfJobFileWritesOnlyWhenAsked) {
  namespace fs = std::filesystem;
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    ondrel::testing::TempHome home;
    const auto dir = jobs_dir(home);
    core::create_dirs(dir, 0700).value();
    write_job(dir, finished_job("kept-job", recent(0)));
    const fs::path target = home.path() / "target";
    core::write_file_atomic(target, "not mine", 0600).value();
    struct Case {
      const char* name;
      bool temporary;  // of a job-file write
      bool link = false;
      bool folder = false;
    };
    const Case cases[] = {
        {"a.json.tmp.1.2", true},
        {"kept-job.json.tmp.12345.0", true},
        {"c.json.tmp", false},
        {"d.txt.tmp.1.2", false},
        {"e.json.tmp.x.2", false},
        {".tmp.1.2", false},
        {"f.json.tmp.1.2", false, false, true},
        {"g.json.tmp.1.2", false, true},
    };
    for (const auto& c : cases) {
      if (c.folder) {
        fs::create_directory(dir / c.name);
      } else if (c.link) {
        fs::create_symlink(target, dir / c.name);
      } else {
        core::write_file_atomic(dir / c.name, "half a write", 0600).value();
      }
    }
    JobStore store(JobStoreConfig{.remove_leftover_temporaries = asked});
    std::size_t temporaries = 0;
    for (const auto& c : cases) {
      temporaries += c.temporary;
      EXPECT_EQ(fs::symlink_status(dir / c.name).type() != fs::file_type::not_found, !(asked && c.temporary))
          << c.name;
    }
    EXPECT_EQ(store.leftover_temporaries_removed(), asked ? temporaries : 0);
    EXPECT_TRUE(store.get_job("kept-job").has_value());
    EXPECT_EQ(core::read_file(target).value_or(""), "not mine");
  }
}

TEST(JobStore, PruneRemovesJobsOfNinetyOneDaysAndKeepsTheRest) {
  ondrel::testing::TempHome home;
  const auto dir = jobs_dir(home);
  struct Case {
    const char* id;
    std::string created_at;
    bool kept;
  };
  const Case cases[] = {
      {"d90h23", ago(90 * 24h + 23h), true},
      {"d91", ago(91 * 24h), false},
      {"d91-minus-1s", ago(91 * 24h - 1s), true},
      {"d400", ago(400 * 24h), false},
      {"future", format_rfc3339_utc(std::chrono::system_clock::now() + 30 * 24h), true},
      {"unparsable", "last spring", true},
      {"offset-form", "2001-02-03T04:05:06-07:00", false},
  };
  for (const auto& c : cases) write_job(dir, finished_job(c.id, c.created_at));
  JobStore store;
  for (const auto& c : cases) {
    EXPECT_EQ(store.get_job(c.id).has_value(), c.kept) << c.id;
    EXPECT_EQ(std::filesystem::exists(dir / (std::string(c.id) + ".json")), c.kept) << c.id;
  }
}

TEST(JobStore, FileWithoutCreatedAtIsNeverPruned) {
  ondrel::testing::TempHome home;
  const auto dir = jobs_dir(home);
  core::create_dirs(dir, 0700).value();
  core::write_file_atomic(dir / "x.json", R"({"job_id":"x","project_id":"p","cli":"c","status":"complete"})", 0600)
      .value();
  JobStore store;
  EXPECT_TRUE(store.get_job("x").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "x.json"));
}

TEST(JobStore, EvictionCounts) {
  // 100 finished jobs: one creation removes only the oldest; its file stays and loads again.
  {
    ondrel::testing::TempHome home;
    auto ids = write_finished_jobs(jobs_dir(home), 100);
    JobStore store;
    ASSERT_EQ(count_held(store, ids), 100u);
    auto fresh = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(store.get_job(ids[0]).has_value());
    EXPECT_EQ(count_held(store, ids) + store.get_job(fresh).has_value(), 100u);
    EXPECT_TRUE(std::filesystem::exists(jobs_dir(home) / (ids[0] + ".json")));
    JobStore restarted;
    EXPECT_TRUE(restarted.get_job(ids[0]).has_value());
  }
  // 150 loaded (loading has no limit): one creation removes the 51 oldest.
  {
    ondrel::testing::TempHome home;
    auto ids = write_finished_jobs(jobs_dir(home), 150);
    JobStore store;
    ASSERT_EQ(count_held(store, ids), 150u);
    store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(store.get_job(ids[i]).has_value(), i >= 51) << ids[i];
  }
  // 100 unfinished: nothing can go, the map grows to 101.
  {
    ondrel::testing::TempHome home;
    JobStore store;
    std::vector<std::string> ids;
    for (int i = 0; i < 101; ++i) ids.push_back(store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt));
    store.update_status(ids[5], "running");
    EXPECT_EQ(count_held(store, ids), 101u);
    // 101 held, one of them finished: the next creation removes just that one.
    store.complete_job(ids[7], core::dump(json::object()), std::nullopt);
    ids.push_back(store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(store.get_job(ids[7]).has_value());
    EXPECT_EQ(count_held(store, ids), 101u);
  }
}

// Queued, running and other unfinished jobs are never evicted, however old they are.
TEST(JobStore, EvictionTakesTheOldestFinishedJob) {
  ondrel::testing::TempHome home;
  JobStore store;
  std::vector<std::string> kept;
  for (const char* s : {"queued", "running", "partial", "Complete"}) {
    kept.push_back(store.create_job(finished_job(std::string("old-") + s, recent(0), s)));
  }
  std::vector<std::string> finished;
  for (int i = 0; i < 96; ++i) {
    finished.push_back(store.create_job(finished_job("f-" + std::to_string(i), recent(10 + i), i % 2 ? "failed" : "complete")));
  }
  kept.push_back(store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(store.get_job(finished[0]).has_value());
  EXPECT_EQ(count_held(store, kept), kept.size());
  EXPECT_EQ(count_held(store, finished), 95u);
}

TEST(JobStore, LifecycleOfOneJob) {
  ondrel::testing::TempHome home;
  JobStore store;
  JobStore other_handle = store;  // copies share one state
  const auto id = store.create_job("proj", "gemini", "FK", std::nullopt, "Page");
  const auto file = store.jobs_dir() / (id + ".json");

  auto queued = other_handle.get_job(id);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->job_id.size(), 36u);
  EXPECT_EQ(queued->status, "queued");
  EXPECT_EQ(queued->project_id, "proj");
  EXPECT_EQ(queued->cli, "gemini");
  EXPECT_EQ(queued->figma_file_key, "FK");
  EXPECT_FALSE(queued->figma_page_id.has_value());
  EXPECT_EQ(queued->figma_page_name, "Page");
  EXPECT_TRUE(queued->created_at.ends_with("+00:00"));

  // Memory-only changes and unfinished jobs leave no file.
  store.update_status(id, "running");
  store.set_ui_context(id, "ui");
  store.set_cli_model(id, "model-x");
  store.add_chat_message(id, "user", "early");
  store.update_session_id(id, "s0");
  EXPECT_FALSE(std::filesystem::exists(file));

  store.complete_job(id, core::dump(json{{"insights", json::array()}, {"overallScore", 80}}), "s1");
  auto done = store.get_job(id);
  EXPECT_EQ(done->status, "complete");
  EXPECT_EQ(done->cli_session_id, "s1");
  EXPECT_EQ(done->ui_context, "ui");
  EXPECT_EQ(done->cli_model, "model-x");
  EXPECT_EQ(parse_job_file(core::read_file(file).value()).value().cli_session_id, "s1");

  store.append_insight(id, json{{"title", "new"}});
  EXPECT_EQ(store.get_job(id)->result->at("insights").size(), 1u);
  EXPECT_EQ(parse_job_file(core::read_file(file).value()).value().result->at("insights")[0]["title"], "new");

  // Completing again without a session clears it, in memory and in the file.
  store.complete_job(id, core::dump(done->result.value()), std::nullopt);
  EXPECT_FALSE(store.get_job(id)->cli_session_id.has_value());
  EXPECT_EQ(core::read_file(file).value().find("cli_session_id"), std::string::npos);

  // A copy handed out is the caller's own.
  auto copy = store.get_job(id);
  copy->chat_history.clear();
  copy->status = "x";
  EXPECT_EQ(store.get_job(id)->chat_history.size(), 1u);
}

TEST(JobStore, FailLeavesResultAndChatAndWritesEvenWhenQueued) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "codex", std::nullopt, std::nullopt, std::nullopt);
  store.add_chat_message(id, "user", "q");
  store.fail_job(id, "SEMAPHORE_CLOSED", "closed");
  auto written = parse_job_file(core::read_file(store.jobs_dir() / (id + ".json")).value());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status, "failed");
  EXPECT_EQ(written->error, (JobError{"SEMAPHORE_CLOSED", "closed"}));
  EXPECT_EQ(written->chat_history.size(), 1u);
  EXPECT_FALSE(written->result.has_value());
}

TEST(JobStore, UnknownIdChangesNothing) {
  ondrel::testing::TempHome home;
  JobStore store;
  store.update_status("nope", "running");
  store.complete_job("nope", core::dump(json::object()), "s");
  store.fail_job("nope", "CLI_ERROR", "m");
  store.add_chat_message("nope", "user", "hi");
  store.update_session_id("nope", "s");
  store.append_insight("nope", json::object());
  store.set_partial_result("nope", json::object(), {"insights"});
  EXPECT_FALSE(store.get_job("nope").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(store.jobs_dir()));
}

TEST(JobStore, AppendInsightWithoutListWritesNothing) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  for (json result : {json{{"overallScore", 1}}, json{{"insights", "none"}}, json::array()}) {
    store.complete_job(id, core::dump(result), std::nullopt);
    std::filesystem::remove(store.jobs_dir() / (id + ".json"));
    store.append_insight(id, json{{"title", "t"}});
    EXPECT_EQ(store.get_job(id)->result, result);
    EXPECT_FALSE(std::filesystem::exists(store.jobs_dir() / (id + ".json"))) << result;
  }
}

TEST(JobStore, PartialResultsMergeByAllowedKeysWhileRunning) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  const std::vector<std::string> insights_keys = {"insights"};
  const std::vector<std::string> journey_keys = {"journey", "flowSummary", "overallScore"};

  store.set_partial_result(id, json{{"insights", json::array({1})}}, insights_keys);
  EXPECT_FALSE(store.partial_result(id).has_value()) << "queued jobs take no partial result";

  store.update_status(id, "running");
  store.set_partial_result(id, json{{"journey", "ignored"}}, insights_keys);
  EXPECT_EQ(store.partial_result(id), json::object());
  store.set_partial_result(id, json{{"insights", json::array({1})}, {"extra", 1}}, insights_keys);
  store.set_partial_result(id, json{{"journey", json::array()}, {"overallScore", 50}, {"insights", 0}}, journey_keys);
  store.set_partial_result(id, json{{"insights", json::array({1, 2})}}, insights_keys);
  EXPECT_EQ(store.partial_result(id),
            (json{{"insights", json::array({1, 2})}, {"journey", json::array()}, {"overallScore", 50}}));

  // A non-object replaces the whole value unfiltered; the next object starts afresh.
  store.set_partial_result(id, json::array({"raw"}), insights_keys);
  EXPECT_EQ(store.partial_result(id), json::array({"raw"}));
  store.set_partial_result(id, json{{"overallScore", 9}}, journey_keys);
  EXPECT_EQ(store.partial_result(id), (json{{"overallScore", 9}}));

  store.complete_job(id, core::dump(json::object()), std::nullopt);
  store.set_partial_result(id, json{{"overallScore", 1}}, journey_keys);
  EXPECT_EQ(store.partial_result(id), (json{{"overallScore", 9}})) << "complete keeps the last partial";
}

TEST(JobStore, ChatMessagesAreCutAtACharacterBoundary) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string content;
    std::string stored;
  };
  const Case cases[] = {
      {std::string(10000, 'a'), std::string(10000, 'a')},
      {std::string(10001, 'b'), std::string(10000, 'b')},
      // The euro sign covers bytes 9,999 to 10,001: it is left out whole.
      {std::string(9998, 'c') + euro + "d", std::string(9998, 'c')},
      // Ending exactly at the limit it stays.
      {std::string(9997, 'e') + euro + "f", std::string(9997, 'e') + euro},
      {"", ""},
  };
  for (const auto& c : cases) store.add_chat_message(id, "assistant", c.content);
  auto history = store.get_job(id)->chat_history;
  ASSERT_EQ(history.size(), std::size(cases));
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].content, cases[i].stored) << i;
    EXPECT_EQ(history[i].role, "assistant");
  }
}

TEST(JobStore, ChatKeepsTheNewestFifty) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.complete_job(id, core::dump(json::object()), std::nullopt);
  for (int i = 1; i <= 51; ++i) store.add_chat_message(id, i % 2 ? "user" : "assistant", std::to_string(i));
  auto file_job = parse_job_file(core::read_file(store.jobs_dir() / (id + ".json")).value());
  ASSERT_TRUE(file_job.has_value());
  ASSERT_EQ(file_job->chat_history.size(), 50u);
  EXPECT_EQ(file_job->chat_history.front().content, "2");
  EXPECT_EQ(file_job->chat_history.back().content, "51");
  EXPECT_EQ(file_job->chat_history, store.get_job(id)->chat_history);
}

TEST(JobStore, CompleteJobListsAndLatest) {
  ondrel::testing::TempHome home;
  const auto dir = jobs_dir(home);
  auto with_key = [](Job job, std::optional<std::string> key) {
    job.figma_file_key = std::move(key);
    return job;
  };
  write_job(dir, with_key(finished_job("old-a", recent(0)), "A"));
  write_job(dir, with_key(finished_job("new-a", recent(0, ".5")), "A"));
  write_job(dir, with_key(finished_job("b", recent(40)), "B"));
  write_job(dir, with_key(finished_job("empty-key", recent(10)), ""));
  write_job(dir, with_key(finished_job("no-key", recent(20)), std::nullopt));
  write_job(dir, with_key(finished_job("failed-newest", recent(90), "failed"), "A"));
  write_job(dir, with_key(finished_job("partial", recent(90), "partial"), "A"));
  JobStore store;
  store.create_job("p", "claude", "A", std::nullopt, std::nullopt);  // queued: never listed

  auto ids = [&](const std::optional<std::string>& key) {
    std::vector<std::string> out;
    const json list = json::parse(*store.shared_listing(key));
    for (const auto& item : list.at("jobs")) out.push_back(item.at("jobId"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(std::nullopt), (V{"b", "no-key", "empty-key", "new-a", "old-a"}));
  EXPECT_EQ(ids("A"), (V{"new-a", "old-a"}));
  EXPECT_EQ(ids(""), (V{"empty-key"}));
  EXPECT_TRUE(ids("a").empty());

  const auto latest = [&](const std::optional<std::string>& key) -> std::optional<std::string> {
    auto view = store.latest_complete_view(key);
    if (!view) return std::nullopt;
    return json::parse(view->text()).at("jobId").get<std::string>();
  };
  EXPECT_EQ(latest(std::nullopt).value(), "b");
  EXPECT_EQ(latest("A").value(), "new-a");
  EXPECT_EQ(latest("").value(), "empty-key");
  EXPECT_FALSE(latest("C").has_value());
}

TEST(JobStore, ConcurrentWritersNeverLeaveABrokenFile) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.complete_job(id, core::dump(json{{"insights", json::array()}}), "s");
  const auto file = store.jobs_dir() / (id + ".json");

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = core::read_file(file);
      ASSERT_TRUE(text.has_value());
      ASSERT_TRUE(parse_job_file(*text).has_value()) << *text;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        switch (i % 3) {
          case 0: store.add_chat_message(id, "user", std::string(500 + t, 'x')); break;
          case 1: store.update_session_id(id, "s-" + std::to_string(t) + "-" + std::to_string(i)); break;
          case 2: store.append_insight(id, json{{"t", t}, {"i", i}}); break;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // The newest state is what the file holds, whatever order the writes finished in.
  EXPECT_EQ(core::read_file(file).value(), test::file_text(store.get_job(id).value()));
  EXPECT_EQ(store.get_job(id)->result->at("insights").size(), 8u * 20u);
  // Only the job file is left: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.jobs_dir()), {}), 1);
}

// Two changes of a finished job race to its file: the first change's copy is taken, and its
// write is held until the second change's newer file is on disk. The older copy, written
// last, must not replace it.
TEST(JobStore, AnOlderCopyWrittenLastNeverReplacesTheNewerFile) {
  ondrel::testing::TempHome home;
  ondrel::testing::HeldCall held;
  JobStore store(JobStoreConfig{.before_file_write = [hook = held.hook()](std::string_view) { hook(); }});
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.complete_job(id, core::dump(json{{"insights", json::array()}}), "s");
  const auto file = store.jobs_dir() / (id + ".json");

  held.arm();
  std::thread first([&] { store.add_chat_message(id, "user", "first"); });
  const bool first_held = held.wait_held();
  if (first_held) store.add_chat_message(id, "user", "second");
  held.release();
  first.join();
  ASSERT_TRUE(first_held);

  const Job job = store.get_job(id).value();
  EXPECT_EQ(job.chat_history, (std::vector<ChatMessage>{{"user", "first"}, {"user", "second"}}));
  EXPECT_EQ(core::read_file(file).value(), test::file_text(job));
}

// Completions, each with a new result, among other changes of the job from other threads:
// the file ends up as the newest state.
TEST(JobStore, CompletionsAmongOtherChangesLeaveTheNewestFile) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  const auto file = store.jobs_dir() / (id + ".json");
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i <= 40; ++i) {  // a completion last
        if (i % 2 == 0) {
          const json result = {{"by", t}, {"i", i}, {"pad", std::string(20'000, 'r')}};
          store.complete_job(id, core::dump(result), "s" + std::to_string(t));
        } else {
          store.add_chat_message(id, "user", std::to_string(t) + ":" + std::to_string(i));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(core::read_file(file).value(), test::file_text(store.get_job(id).value()));
}

}  // namespace
}  // namespace ondrel::jobs

namespace ondrel::jobs {
namespace {

// The list's text is made once while the store is unchanged and someone holds it (the store
// holds the newest itself); any change of a job or another file key makes it anew, and a
// text nobody else holds is let go once a newer one is made.
TEST(JobStore, ListingsAreSharedWhileHeldAndUnchanged) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto a = store.create_job("p", "claude", "A", std::nullopt, std::nullopt);
  store.complete_job(a, core::dump(json{{"n", 1}}), std::nullopt);
  EXPECT_EQ(store.made_listing(std::nullopt), nullptr);  // never made: not made by asking either
  auto first = store.shared_listing(std::nullopt);
  auto second = store.shared_listing(std::nullopt);
  EXPECT_EQ(first, second);
  EXPECT_EQ(store.made_listing(std::nullopt), first);
  EXPECT_EQ(store.made_listing(std::string("B")), nullptr);
  const std::string created = store.get_job(a)->created_at;
  EXPECT_EQ(*first, R"({"jobs":[{"cli":"claude","cliModel":null,"createdAt":")" + created +
                        R"(","figmaFileKey":"A","figmaPageId":null,"figmaPageName":null,"jobId":")" + a +
                        R"(","result":{"n":1},"status":"complete"}]})");

  auto other_key = store.shared_listing(std::string("B"));
  EXPECT_EQ(*other_key, R"({"jobs":[]})");

  store.set_ui_context(a, "changed");  // any change: the next list is made anew
  EXPECT_EQ(store.made_listing(std::nullopt), nullptr);
  auto third = store.shared_listing(std::nullopt);
  EXPECT_NE(third, first);
  EXPECT_EQ(*third, *first);
  const std::string b = store.create_job("p", "codex", "A", std::nullopt, std::nullopt);
  store.complete_job(b, core::dump(json{{"n", 2}}), std::nullopt);
  EXPECT_NE(*store.shared_listing(std::nullopt), *first);

  first.reset();
  second.reset();
  third.reset();
  // Held by nobody else: the newest is kept, and served while the store is unchanged...
  std::weak_ptr<const std::string> newest = store.shared_listing(std::nullopt);
  ASSERT_FALSE(newest.expired());
  EXPECT_EQ(store.shared_listing(std::nullopt), newest.lock());
  // ...until a newer one is made.
  store.set_ui_context(a, "changed again");
  (void)store.shared_listing(std::nullopt);
  EXPECT_TRUE(newest.expired());
  std::weak_ptr<const std::string> other = store.shared_listing(std::string("A"));
  EXPECT_FALSE(other.expired());
  (void)store.shared_listing(std::nullopt);
  EXPECT_TRUE(other.expired());
}

// Many asking at once, while a long list is made, share one text.
TEST(JobStore, ConcurrentListingsAreMadeOnce) {
  ondrel::testing::TempHome home;
  for (int i = 0; i < 150; ++i) {
    Job job = finished_job("j-" + std::to_string(i), recent(i));
    job.result->at("insights").push_back(std::string(20'000, 'x'));
    write_job(jobs_dir(home), job);
  }
  JobStore store;  // loading has no count limit
  std::vector<std::shared_ptr<const std::string>> held(8);
  std::vector<std::thread> threads;
  for (auto& slot : held) {
    threads.emplace_back([&] { slot = store.shared_listing(std::nullopt); });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : held) EXPECT_EQ(text, held[0]);
  EXPECT_EQ(json::parse(*held[0]).at("jobs").size(), 150u);
}

// A finished job is held as text: its view, list item, file and value are the bytes and the
// value it was given, before and after the changes that make its texts anew.
TEST(JobStore, AFinishedJobHeldAsTextShowsWhatItWasGiven) {
  ondrel::testing::TempHome home;
  JobStore store;
  Job job = test::golden_failed_job();
  job.status = "complete";
  job.error.reset();
  job.result = json::parse(R"({"insights":[{"title":"Q \" \\ é","score":-0.0,"n":1e300}],"z":{"e":[],"o":{}}})");
  job.result->at("insights").push_back(json{{"bad", "x\xFFy"}});
  store.create_job(job);
  const std::string id = job.job_id;

  const auto expected_item = [](const Job& j) {
    return json{{"cli", j.cli},         {"cliModel", *j.cli_model},           {"createdAt", j.created_at},
                {"figmaFileKey", *j.figma_file_key}, {"figmaPageId", *j.figma_page_id},
                {"figmaPageName", *j.figma_page_name}, {"jobId", j.job_id}, {"result", *j.result},
                {"status", j.status}};
  };
  const auto check = [&](const Job& want) {
    Job got = store.get_job(id).value();
    EXPECT_EQ(core::dump(*got.result), core::dump(*want.result));
    EXPECT_EQ(store.shared_view(id)->text(), test::view_of(want));
    EXPECT_EQ(*store.shared_listing(std::nullopt), core::dump(json{{"jobs", json::array({expected_item(want)})}}));
  };
  check(job);

  store.add_chat_message(id, "user", "more");
  job.chat_history.push_back({"user", "more"});
  check(job);
  EXPECT_EQ(core::read_file(store.jobs_dir() / (id + ".json")).value(), test::file_text(job));

  store.append_insight(id, json{{"title", "added"}});
  job.result->at("insights").push_back(json{{"title", "added"}});
  check(job);
  EXPECT_EQ(core::read_file(store.jobs_dir() / (id + ".json")).value(), test::file_text(job));

  // Back to running (the store takes any status): the same result, and no list item.
  store.update_status(id, "running");
  job.status = "running";
  EXPECT_EQ(store.shared_view(id)->text(), test::view_of(job));
  EXPECT_EQ(core::dump(*store.get_job(id)->result), core::dump(*job.result));
  EXPECT_EQ(*store.shared_listing(std::nullopt), R"({"jobs":[]})");
}

// A job's view is made once for each state and shared while held; a running job's (the one
// that is polled) is kept until it changes, a finished one's only while someone holds it.
TEST(JobStore, ViewsAreSharedWhileUnchanged) {
  ondrel::testing::TempHome home;
  JobStore store;
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(store.made_view(id), nullptr);
  EXPECT_EQ(store.shared_view("unknown"), nullptr);
  EXPECT_EQ(store.made_view("unknown"), nullptr);
  store.update_status(id, "running");
  store.set_partial_result(id, json{{"insights", json::array({1})}}, {"insights"});

  std::weak_ptr<const ViewText> running = store.shared_view(id);
  ASSERT_FALSE(running.expired());
  EXPECT_EQ(store.made_view(id), running.lock());
  EXPECT_EQ(store.shared_view(id), running.lock());
  EXPECT_EQ(json::parse(running.lock()->text()).at("result"), (json{{"insights", json::array({1})}}));

  store.extend_partial_list(id, "insights", json::array_t{2}, {"insights"});
  EXPECT_EQ(store.made_view(id), nullptr);
  auto longer = store.shared_view(id);
  EXPECT_NE(longer, running.lock());
  EXPECT_EQ(json::parse(longer->text()).at("result"), (json{{"insights", json::array({1, 2})}}));
  EXPECT_TRUE(running.expired());

  store.complete_job(id, core::dump(json{{"overallScore", 1}}), std::nullopt);
  auto done = store.shared_view(id);
  EXPECT_EQ(store.made_view(id), done);
  EXPECT_EQ(json::parse(done->text()).at("result"), (json{{"overallScore", 1}}));
  done.reset();
  longer.reset();
  EXPECT_EQ(store.made_view(id), nullptr);
  std::weak_ptr<const ViewText> gone = store.shared_view(id);
  EXPECT_TRUE(gone.expired());
}

// Ten readers of one big job at once share one view.
TEST(JobStore, ConcurrentViewsOfOneJobAreMadeOnce) {
  ondrel::testing::TempHome home;
  JobStore store;
  Job job = finished_job("big", recent(0));
  job.result = json{{"insights", json::array({std::string(8 << 20, 'x')})}};
  store.create_job(job);
  std::vector<std::shared_ptr<const ViewText>> held(10);
  std::vector<std::thread> threads;
  for (auto& slot : held) {
    threads.emplace_back([&] { slot = store.shared_view("big"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : held) EXPECT_EQ(text, held[0]);
  EXPECT_EQ(held[0]->text(), test::view_of(job));
}


// The views of a running job whose partial result changes, made from each change's pieces, are
// the bytes of a view made from the whole job: members replaced, lists lengthened, an object
// replaced by a value and back, unknown keys dropped. The store holds the partial result as text
// only, so the value it should hold is kept here beside it, by the merge rules.
TEST(JobStore, RunningViewsFollowEveryChangeOfThePartialResult) {
  ondrel::testing::TempHome home;
  JobStore store;
  const std::vector<std::string> keys = {"insights", "journey", "overallScore", "flowSummary"};
  const auto id = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.update_status(id, "running");
  bool running = true;
  std::optional<json> expected;
  const auto as_object = [&]() -> json& {
    if (!expected || !expected->is_object()) expected = json::object();
    return *expected;
  };
  const auto set = [&](json partial) {
    if (running && !partial.is_object()) expected = partial;
    if (running && partial.is_object()) {
      json& object = as_object();
      for (const auto& [key, value] : partial.items()) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) object[key] = value;
      }
    }
    store.set_partial_result(id, std::move(partial), keys);
  };
  const auto extend = [&](const std::string& key, json::array_t items) {
    if (running) {
      json& list = as_object()[key];
      if (!list.is_array()) list = json::array();
      for (const auto& item : items) list.push_back(item);
    }
    store.extend_partial_list(id, key, std::move(items), keys);
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(store.partial_result(id), expected);
    Job job = store.get_job(id).value();
    EXPECT_FALSE(job.partial_result.has_value()) << "a job is read without its partial result";
    job.partial_result = expected;
    EXPECT_EQ(store.shared_view(id)->text(), test::view_of(job));
  };
  check("no partial result");
  extend("insights", {json{{"t", "a\u00e9\"\n\u2028\x01"}}});
  check("a list begun by an extension");
  extend("insights", {1, json::array(), 0.1, -2.5e300});
  check("lengthened");
  set(json{{"overallScore", 7.5}, {"zzz", 1}, {"journey", json::object()}});
  check("members merged, an unknown one dropped");
  set(json{{"insights", json::array({"x"})}});
  check("a list replaced whole");
  extend("insights", {"y"});
  check("a whole list lengthened");
  set(json{{"insights", json::array()}});
  extend("insights", {"after an empty list"});
  check("an empty list lengthened");
  extend("journey", {"z"});
  check("an object member turned into a list");
  set(json{{"journey", "[not a list]"}});
  extend("journey", {"z2"});
  check("a text that looks like a list is none");
  set(json::array({1, 2}));
  check("not an object");
  extend("flowSummary", {json::object()});
  check("an object again from a list");
  set(json{{"flowSummary", "s"}});
  check("merged after an extension");
  set(json("just text"));
  set(json{{"overallScore", 3}});
  check("an object again from a text");
  store.add_chat_message(id, "user", "hi");
  check("a chat message");
  store.complete_job(id, core::dump(json{{"overallScore", 1}}), std::nullopt);
  running = false;
  check("complete");
  extend("insights", {"ignored"});
  check("no change once complete");
  store.update_status(id, "running");
  running = true;
  check("running again");
  extend("insights", {"w"});
  check("lengthened after running again");
}

// A running job's view, however big, is made outside every lock of the store: changes of
// another job go on while a 20 MB view is rendered. Changes that end in the middle half of a
// render prove it (the old way held the lock for all of it); a change alone takes microseconds,
// and none waits anywhere near a second.
// A view is made after the store's lock is released: changes of other jobs go on meanwhile.
// A running job's view is its frame around the partial result's own texts, shared from one
// state to the next and never joined; a finished job's is joined, while changes go on.
TEST(JobStore, ChangesDoNotWaitForARender) {
  using Clock = std::chrono::steady_clock;
  ondrel::testing::TempHome home;
  JobStore store;
  const std::vector<std::string> keys = {"insights"};
  const auto running = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  const auto other = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.update_status(running, "running");
  // 20 MB of insights in 2,000 extensions, as a streamed answer brings them.
  json::array_t all;
  for (int run = 0; run < 2000; ++run) {
    json::array_t items;
    for (int i = 0; i < 10; ++i) items.push_back(json{{"text", std::string(1000, 'a' + run % 26)}, {"n", i}});
    all.insert(all.end(), items.begin(), items.end());
    store.extend_partial_list(running, "insights", std::move(items), keys);
  }
  Job finished = finished_job("finished", recent(0));
  finished.result = json{{"insights", std::move(all)}};
  store.create_job(finished);

  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "finished" : "running");
    const std::string id = joined ? finished.job_id : running;
    std::atomic<bool> rendering_done{false};
    std::vector<std::pair<Clock::time_point, Clock::time_point>> renders;
    std::vector<std::shared_ptr<const ViewText>> views;
    std::thread poller([&] {
      for (int poll = 0; poll < 8; ++poll) {
        // A new state to render.
        if (joined) {
          store.set_ui_context(id, std::to_string(poll));
        } else {
          store.extend_partial_list(id, "insights", json::array_t{poll}, keys);
        }
        const auto start = Clock::now();
        auto view = store.shared_view(id);
        renders.emplace_back(start, Clock::now());
        EXPECT_GT(view->size(), std::size_t{20'000'000});
        views.push_back(std::move(view));
        if (views.size() > 2) views.erase(views.begin());
      }
      rendering_done = true;
    });
    std::vector<Clock::time_point> ended;
    ended.reserve(1 << 20);
    Clock::duration longest_wait{};
    while (!rendering_done) {
      const auto start = Clock::now();
      store.set_ui_context(other, std::to_string(ended.size()));
      ended.push_back(Clock::now());
      longest_wait = std::max(longest_wait, ended.back() - start);
    }
    poller.join();
    EXPECT_LT(longest_wait, std::chrono::seconds(1));
    ASSERT_EQ(views.size(), 2u);
    const auto first_long_piece = [](const ViewText& view) {
      for (const auto piece : view.pieces()) {
        if (piece.size() > 1000) return piece;
      }
      return std::string_view();
    };
    const std::string_view before = first_long_piece(*views[0]);
    const std::string_view after = first_long_piece(*views[1]);
    if (joined) {
      EXPECT_EQ(views[1]->pieces().size(), 1u);
      std::size_t amid_renders = 0;
      for (const auto& [start, end] : renders) {
        const auto quarter = (end - start) / 4;
        amid_renders += std::count_if(ended.begin(), ended.end(),
                                      [&](Clock::time_point t) { return t > start + quarter && t < end - quarter; });
      }
      EXPECT_GT(amid_renders, 0u) << ended.size() << " changes, none in the middle of a render";
    } else {
      // The state before and after share the runs they have in common, byte for byte in place.
      EXPECT_GT(views[1]->pieces().size(), 2000u);
      EXPECT_EQ(before.data(), after.data());
      EXPECT_EQ(before.size(), after.size());
      EXPECT_EQ(views[1]->text(), test::view_of([&] {
        Job job = store.get_job(id).value();
        job.partial_result = store.partial_result(id);
        return job;
      }()));
    }
  }
}


// Under the agent's allocator policy the memory that work freed is kept for the next work;
// soon after the last unfinished job ends, it goes back to the system: what this thread freed,
// and what a CPU pool thread freed (its heap's free top, which a plain trim leaves). Giving it
// back changes no job: the list made before is still the one served.
TEST(JobStore, FreedMemoryIsHandedBackWhenTheLastJobEnds) {
  using ondrel::testing::resident_bytes;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator takes the C library's place";
#endif
  core::keep_freed_memory_for_reuse();
  ondrel::testing::TempHome home;
  JobStore store;
  const auto first = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  const auto second = store.create_job("p", "claude", std::nullopt, std::nullopt, std::nullopt);
  store.update_status(first, "running");
  store.update_status(second, "running");
  constexpr std::size_t kFreedByEach = 48u << 20;
  ondrel::testing::build_and_free(kFreedByEach);
  boost::asio::post(core::cpu_pool(), boost::asio::use_future([] { ondrel::testing::build_and_free(kFreedByEach); }))
      .get();
  const std::size_t kept = resident_bytes();
  store.complete_job(first, core::dump(json::object()), std::nullopt);
  store.complete_job(second, core::dump(json::object()), std::nullopt);
  const auto listing = store.shared_listing(std::nullopt);
  // Both threads' memory, less a margin for what the store holds.
  constexpr std::size_t kBack = kFreedByEach * 3 / 2;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (resident_bytes() + kBack > kept && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(resident_bytes() + kBack, kept) << "resident " << (resident_bytes() >> 20) << " MiB, "
                                             << (kept >> 20) << " MiB before the jobs ended";
  EXPECT_EQ(store.shared_listing(std::nullopt), listing);
}

}  // namespace
}  // namespace ondrel::jobs
