#pragma once
// The job store: every job of this run and their job files; it holds the run's imported
// projects too (jobs/project_store.h), and shares the texts it renders (jobs/view_cache.h).
//
// A JobStore is a cheap handle: copies share one state, so the server, the pipeline and the
// chat tasks each hold a copy. Every operation is safe for concurrent use and synchronous,
// and no lock is held across a file write. Readers get copies or texts that no later change
// touches. An unknown job id makes every writer do nothing.
//
// Finished jobs ("complete", "failed") are written to `<jobs_dir>/<job_id>.json` after each
// change, atomically (jobs/job_file_writer.h); readers see a change at once, before its file is
// written, and the file always ends up holding the newest state. A failed write is logged;
// memory keeps the change, and the file is written again until it lands.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "jobs/job.h"
#include "jobs/job_view.h"
#include "jobs/project_store.h"

namespace ondrel::jobs {

inline constexpr std::size_t kMaxJobsInMemory = 100;
// "More than 90 whole days": 91 × 86,400 s or more since creation.
inline constexpr std::chrono::seconds kFinishedJobMaxAge{7'862'400};
inline constexpr std::size_t kMaxChatMessages = 50;
inline constexpr std::size_t kMaxChatMessageBytes = 10'000;

// What a store may be handed from outside. The defaults are the agent's own behaviour.
struct JobStoreConfig {
  // Called by each job-file write with its copy of the job taken, before the write is ordered
  // against the others; none by default. Tests hold a write here to order racing writes.
  std::function<void(std::string_view job_id)> before_file_write;
  // Removes, while the folder is read, the temporaries of job-file writes that an agent which
  // has ended left in it (other files stay). Only for the one agent of this user (it holds the
  // single-instance lock), before any other store is made.
  bool remove_leftover_temporaries = false;
};

class JobStore {
 public:
  // Creates `~/.ondrel/jobs` (0700), loads every "*.json" job file in it (unreadable,
  // unparsable or unsafe-id files are skipped silently; the later of two files with one
  // job_id wins) and deletes the files of jobs created kFinishedJobMaxAge or longer ago
  // (an unparsable or future created_at is kept). Blocks while it reads; the files are read
  // and parsed on the CPU pool.
  JobStore();
  explicit JobStore(JobStoreConfig config);

  const std::filesystem::path& jobs_dir() const { return jobs_dir_; }

  // The number of temporaries the load removed (JobStoreConfig::remove_leftover_temporaries).
  std::size_t leftover_temporaries_removed() const { return leftovers_removed_; }

  // Inserts a new "queued" job (fresh id, creation time now) and returns its id. When 100 or
  // more jobs are held, the oldest finished ones (by created_at byte order) leave memory
  // first until 99 remain or none is left to remove; their files stay on disk.
  std::string create_job(std::string project_id, std::string cli, std::optional<std::string> figma_file_key,
                         std::optional<std::string> figma_page_id, std::optional<std::string> figma_page_name);
  // The same for a record built by the caller (see make_queued_job); replaces a job of the
  // same id. Returns the job's id.
  std::string create_job(Job job);

  // The job with its result as a value (parsed from the text the store holds), without its
  // partial result: a chat or a hypothesis needs none, and a long one takes a while to read.
  std::optional<Job> get_job(std::string_view job_id) const;
  // The job's partial result as a value (read from the text the store holds); none when the
  // job has none or is unknown.
  std::optional<json> partial_result(std::string_view job_id) const;
  // The job's view (jobs/job_view.h), or null for an unknown id. Parallel readers of one
  // state of the job share one text; callers wait while it is made.
  std::shared_ptr<const ViewText> shared_view(std::string_view job_id) const;
  // The view when one is made for the job's current state, without waiting or making it:
  // null otherwise (then shared_view makes it).
  std::shared_ptr<const ViewText> made_view(std::string_view job_id) const;
  // The job's status alone, or none for an unknown id.
  std::optional<std::string> job_status(std::string_view job_id) const;

  // Memory only.
  void update_status(std::string_view job_id, std::string status);
  void set_ui_context(std::string_view job_id, std::string ui_context);
  void set_cli_model(std::string_view job_id, std::string model);
  // Only while the job is "running". An object `partial` is filtered to `allowed_keys` and
  // merged into the stored partial result (a non-object stored value is replaced by the
  // kept members); any other value replaces the stored one whole. Memory only.
  void set_partial_result(std::string_view job_id, json partial, const std::vector<std::string>& allowed_keys);
  // Appends `items` to the list `key` of the stored partial result (a missing or non-list
  // member, or a stored value that is no object, becomes that list), only while the job is
  // "running" and `key` is allowed: set_partial_result with the longer list, without handing
  // the whole list over again. Memory only.
  void extend_partial_list(std::string_view job_id, const std::string& key, json::array_t items,
                           const std::vector<std::string>& allowed_keys);

  // These write the file afterwards (finished jobs only).
  // status "complete", result := the value whose compact dump (core::dump) is `result_text`,
  // cli_session_id := `session_id` (absent clears it). The store holds results as text.
  void complete_job(std::string_view job_id, std::string result_text, std::optional<std::string> session_id);
  // status "failed", error := {type, message}; result, partial result and chat untouched.
  void fail_job(std::string_view job_id, std::string type, std::string message);
  void update_session_id(std::string_view job_id, std::string session_id);
  // Cuts `content` to at most kMaxChatMessageBytes at a character boundary, appends it and
  // keeps the newest kMaxChatMessages.
  void add_chat_message(std::string_view job_id, std::string role, std::string content);
  // Appends to result["insights"] when the result is an object holding that list; otherwise
  // drops `insight` and writes nothing.
  void append_insight(std::string_view job_id, json insight);

  // {"jobs":[...]}: the list items (jobs/job_view.h) of the "complete" jobs (optionally only
  // those whose figma_file_key equals `figma_file_key` byte for byte; a job without a key never
  // matches a given key), newest created_at first, ties in the map's order. Readers of one
  // state of the store share one text, so clients that read slowly do not each hold a copy.
  // Callers wait while it is made; changes of the store do not.
  std::shared_ptr<const std::string> shared_listing(const std::optional<std::string>& figma_file_key) const;
  // That list when one is made for the store's current state, without waiting or making it:
  // null otherwise (then shared_listing makes it).
  std::shared_ptr<const std::string> made_listing(const std::optional<std::string>& figma_file_key) const;
  // The shared view of the first job of that list, or null when there is none.
  std::shared_ptr<const ViewText> latest_complete_view(const std::optional<std::string>& figma_file_key) const;

  // The imported projects of this run, shared by every copy of this store.
  ProjectStore& projects() const;

 private:
  struct State;
  struct Held;
  struct LoadBatch;

  // Returns the number of job files it found.
  std::size_t load_and_prune(bool remove_leftover_temporaries);
  // Applies `change` to the held job under the jobs lock; when it returns true and the job is
  // finished, the changed job is written after the lock is released.
  template <typename Change>
  void change_and_persist(std::string_view job_id, Change&& change);
  // A change of memory only.
  template <typename Change>
  void change_in_memory(std::string_view job_id, Change&& change);
  // Hands the allocator's free memory back a little later, if no job is unfinished then.
  static void give_back_when_idle(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::filesystem::path jobs_dir_;
  std::size_t leftovers_removed_ = 0;
};

}  // namespace ondrel::jobs
