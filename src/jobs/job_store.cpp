#include "jobs/job_store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/allocator.h"
#include "core/cpu_pool.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "jobs/job_file.h"
#include "jobs/job_file_writer.h"
#include "jobs/job_view.h"
#include "jobs/partial_text.h"
#include "jobs/string_map.h"
#include "jobs/timestamp.h"
#include "jobs/view_cache.h"

namespace ondrel::jobs {
namespace {

constexpr mode_t kFolderMode = 0700;

bool is_key_match(const JobRecord& job, const std::optional<std::string>& figma_file_key) {
  return !figma_file_key || (job.figma_file_key && *job.figma_file_key == *figma_file_key);
}

template <typename Jobs>
bool no_job_unfinished(const Jobs& jobs) {
  return std::none_of(jobs.begin(), jobs.end(), [](const auto& entry) { return !is_finished(entry.second.record.status); });
}

// The value of a result text the store made itself.
json parse_result(const std::string& text) {
  auto value = core::parse_json(text);
  // Deeper than outside input may be: the library's parser has no depth limit.
  return value ? std::move(*value) : json::parse(text, nullptr, false);
}

std::string_view result_or_null(const std::shared_ptr<const std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("null");
}

}  // namespace

struct JobStore::Held {
  // A result handed in as a value becomes its text here: the store holds every result as text.
  explicit Held(Job job)
      : record(std::move(static_cast<JobRecord&>(job))),
        result(job.result ? std::make_shared<const std::string>(core::dump(*job.result)) : nullptr),
        ui_context(std::move(job.ui_context)),
        partial_text(job.partial_result) {
    settle();
  }
  // A job as its file holds it.
  explicit Held(StoredJob job)
      : record(std::move(job.record)),
        result(job.result_text ? std::make_shared<const std::string>(std::move(*job.result_text)) : nullptr),
        partial_text(std::nullopt) {  // a file holds no partial result
    settle();
  }

  // Counts a change and makes a finished job's list item anew; a job no longer finished has none.
  void settle() {
    ++changes;
    if (is_finished(record.status)) {
      item = std::make_shared<const ListItem>(ListItem{list_item_frame(record), result, record.created_at});
    } else {
      item.reset();
    }
  }
  bool finished() const { return item != nullptr; }

  JobRecord record;
  std::shared_ptr<const std::string> result;  // compact JSON; null: none
  std::optional<std::string> ui_context;
  PartialText partial_text;  // the partial result, held as text only
  std::shared_ptr<const ListItem> item;  // finished jobs only
  std::uint64_t changes = 0;             // of this job, for its shared view
  std::shared_ptr<ViewCache> view = std::make_shared<ViewCache>();
};

struct JobStore::State {
  mutable std::shared_mutex jobs_mutex;
  StringMap<Held> jobs;
  std::unique_lock<std::shared_mutex> change_lock() {
    std::unique_lock lock(jobs_mutex);
    listings.jobs_changed();
    return lock;
  }
  ListingCache listings;
  // Orders the copies handed to the file writer; taken under the jobs lock for changes.
  std::atomic<std::uint64_t> next_version{1};

  ProjectStore projects;
  std::shared_ptr<JobFileWriter> files;  // shared with the writes tried again
};

namespace {

std::filesystem::path jobs_folder() { return core::data_dir() / "jobs"; }

// Files read by one task of the CPU pool; the tasks are handed out while the folder is still
// being listed.
constexpr std::size_t kFilesPerBatch = 32;

// What a name in the jobs folder is, as the folder's listing tells it; a link is followed
// for a job file (as reading it does) and never for a temporary.
bool is_regular(int dir_fd, const char* name, unsigned char type, bool follow) {
  if (type == DT_REG) return true;
  if (type != DT_UNKNOWN && !(follow && type == DT_LNK)) return false;
  struct stat st{};
  return ::fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// "x.json", but not ".json": a name that is all extension has none.
bool has_json_extension(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

}  // namespace

JobStore::JobStore() : JobStore(JobStoreConfig{}) {}

JobStore::JobStore(JobStoreConfig config) : state_(std::make_shared<State>()), jobs_dir_(jobs_folder()) {
  state_->files = std::make_shared<JobFileWriter>(jobs_dir_, std::move(config.before_file_write));
  (void)core::create_dirs(jobs_dir_, kFolderMode);
  // Reading a history freed as much as it kept. (With none, the CPU pool is not even started.)
  if (load_and_prune(config.remove_leftover_temporaries) > 0) give_back_when_idle(state_);
}

// Job files read and parsed on the CPU pool: a few of the listing's files, their jobs (the
// later of one id kept), and which of those files hold a job old enough to be pruned.
struct JobStore::LoadBatch {
  struct Aged {
    std::string file;
    std::string job_id;
  };
  std::vector<std::string> files;
  StringMap<Held> jobs;
  std::vector<Aged> old;
};

std::size_t JobStore::load_and_prune(bool remove_leftover_temporaries) {
  using Batch = LoadBatch;
  DIR* dir = ::opendir(jobs_dir_.c_str());
  if (dir == nullptr) return 0;
  // Prune: one instant for the whole pass; an unparsable or future time keeps the job.
  const auto now = std::chrono::system_clock::now();
  const auto load = [folder = jobs_dir_, now](Batch& batch) {
    for (const auto& name : batch.files) {
      auto text = core::read_file(folder / name);
      if (!text) continue;
      auto job = read_stored_job(*text);
      if (!job || !is_safe_job_id(job->record.job_id)) continue;
      auto created = parse_rfc3339(job->record.created_at);
      if (created && now - *created >= kFinishedJobMaxAge) batch.old.push_back({name, job->record.job_id});
      std::string id = job->record.job_id;
      batch.jobs.insert_or_assign(std::move(id), Held(std::move(*job)));
    }
  };
  // Listed here and read on the pool as the listing goes; taken in the listing's order after.
  core::PaddedHeaps heaps;
  std::vector<std::shared_ptr<Batch>> batches;
  std::vector<std::future<void>> loaded;
  std::size_t files = 0;
  auto batch = std::make_shared<Batch>();
  const auto hand_out = [&] {
    if (batch->files.empty()) return;
    heaps.begin();  // before the pool's threads make their heaps
    loaded.push_back(boost::asio::post(core::cpu_pool(), boost::asio::use_future([batch, load] { load(*batch); })));
    batches.push_back(std::move(batch));
    batch = std::make_shared<Batch>();
  };
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (remove_leftover_temporaries) {
      const auto target = core::write_temporary_target(name);
      if (target && target->ends_with(".json") && is_regular(dir_fd, entry->d_name, entry->d_type, false)) {
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++leftovers_removed_;
        continue;
      }
    }
    // A FIFO or folder named "*.json" is not a job file; reading it could block or fail.
    if (!has_json_extension(name) || !is_regular(dir_fd, entry->d_name, entry->d_type, true)) continue;
    batch->files.emplace_back(name);
    ++files;
    if (batch->files.size() == kFilesPerBatch) hand_out();
  }
  ::closedir(dir);
  hand_out();

  {
    auto lock = state_->change_lock();
    state_->jobs.reserve(files);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      loaded[i].get();
      // The nodes were made on the pool; a later file's job of an id replaces the earlier one's.
      auto& held = batches[i]->jobs;
      while (!held.empty()) {
        auto taken = state_->jobs.insert(held.extract(held.begin()));
        if (!taken.inserted) taken.position->second = std::move(taken.node.mapped());
      }
    }
  }
  heaps.end();
  for (const auto& batch_done : batches) {
    for (const auto& entry : batch_done->old) {
      std::error_code ec;
      std::filesystem::remove(jobs_dir_ / entry.file, ec);
      auto lock = state_->change_lock();
      state_->jobs.erase(entry.job_id);
    }
  }
  return files;
}

template <typename Change>
void JobStore::change_in_memory(std::string_view job_id, Change&& change) {
  auto lock = state_->change_lock();
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end()) return;
  if (change(it->second)) it->second.settle();
}

template <typename Change>
void JobStore::change_and_persist(std::string_view job_id, Change&& change) {
  std::uint64_t version = 0;
  JobRecord copy;
  std::shared_ptr<const std::string> result;
  bool last_ended = false;
  {
    auto lock = state_->change_lock();
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return;
    Held& held = it->second;
    const bool was_finished = held.finished();
    if (!change(held)) return;
    held.settle();
    last_ended = !was_finished && held.finished() && no_job_unfinished(state_->jobs);
    // Unfinished jobs are never written.
    if (held.finished() && is_safe_job_id(held.record.job_id)) {
      version = state_->next_version.fetch_add(1);
      copy = held.record;
      result = held.result;
    }
  }
  if (version != 0) state_->files->write(copy.job_id, render_job_file(copy, result_or_null(result)), version);
  if (last_ended) give_back_when_idle(state_);
}

void JobStore::give_back_when_idle(const std::shared_ptr<State>& state) {
  // The allocator keeps what an analysis freed for the next texts and trees of that analysis;
  // once no job is left, what it kept goes back to the system. A little later: the last job's
  // buffers (its tool's output, its replies) are freed after it has ended.
  constexpr std::chrono::seconds kIdleDelay{3};
  auto timer = std::make_shared<boost::asio::steady_timer>(core::cpu_pool(), kIdleDelay);
  timer->async_wait([timer, weak = std::weak_ptr<State>(state)](const boost::system::error_code& ec) {
    auto state = weak.lock();
    if (ec || !state) return;
    // Under the lock that job creation takes, so that work that starts now finds the policy
    // for work set again; a reading lock, since this changes no job and no listing.
    std::shared_lock lock(state->jobs_mutex);
    if (no_job_unfinished(state->jobs)) core::give_back_idle_memory();
  });
}

std::string JobStore::create_job(std::string project_id, std::string cli, std::optional<std::string> figma_file_key,
                                 std::optional<std::string> figma_page_id,
                                 std::optional<std::string> figma_page_name) {
  return create_job(make_queued_job(std::move(project_id), std::move(cli), std::move(figma_file_key),
                                    std::move(figma_page_id), std::move(figma_page_name)));
}

std::string JobStore::create_job(Job job) {
  using HeldMap = decltype(state_->jobs);
  std::string id = job.job_id;
  Held held(std::move(job));
  std::vector<HeldMap::node_type> evicted;
  {
    auto lock = state_->change_lock();
    core::keep_freed_memory_for_reuse();  // again, after an idle give-back
    auto& jobs = state_->jobs;
    if (jobs.size() >= kMaxJobsInMemory) {
      // The finished jobs, with the order of the map for ties of created_at.
      struct Candidate {
        std::string_view created_at;
        std::size_t order;
        HeldMap::iterator job;
      };
      std::vector<Candidate> candidates;
      candidates.reserve(jobs.size());
      std::size_t order = 0;
      for (auto it = jobs.begin(); it != jobs.end(); ++it, ++order) {
        const JobRecord& record = it->second.record;
        if (is_finished(record.status)) candidates.push_back({record.created_at, order, it});
      }
      const std::size_t remove = std::min(candidates.size(), jobs.size() - (kMaxJobsInMemory - 1));
      // The `remove` oldest, found without sorting them: after a start with a long history
      // that is nearly all of them.
      const auto older = [](const Candidate& a, const Candidate& b) {
        const int c = a.created_at.compare(b.created_at);
        return c != 0 ? c < 0 : a.order < b.order;
      };
      if (remove < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(remove),
                         candidates.end(), older);
      }
      evicted.reserve(remove);
      for (std::size_t i = 0; i < remove; ++i) evicted.push_back(jobs.extract(candidates[i].job));
    }
    jobs.insert_or_assign(id, std::move(held));
  }
  // Freed on the CPU pool: thousands of evicted jobs take a while to free, and the caller
  // (a POST /analyze) need not wait for it.
  if (!evicted.empty()) {
    boost::asio::post(core::cpu_pool(), [gone = std::move(evicted)]() mutable { gone.clear(); });
  }
  return id;
}

std::optional<Job> JobStore::get_job(std::string_view job_id) const {
  std::optional<Job> job(std::in_place);
  std::shared_ptr<const std::string> result;
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return std::nullopt;
    const Held& held = it->second;
    static_cast<JobRecord&>(*job) = held.record;
    job->ui_context = held.ui_context;
    result = held.result;
  }
  if (result) job->result = parse_result(*result);
  return job;
}

std::optional<json> JobStore::partial_result(std::string_view job_id) const {
  PartialText partial(std::nullopt);
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return std::nullopt;
    partial = it->second.partial_text;
  }
  return partial.value();
}

std::shared_ptr<const ViewText> JobStore::made_view(std::string_view job_id) const {
  std::shared_ptr<ViewCache> view;
  std::uint64_t changes = 0;
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return nullptr;
    view = it->second.view;
    changes = it->second.changes;
  }
  // Never waits: a view being made is waited for on the CPU pool, in shared_view.
  return view->find(changes);
}

std::shared_ptr<const ViewText> JobStore::shared_view(std::string_view job_id) const {
  std::shared_ptr<ViewCache> view;
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return nullptr;
    view = it->second.view;
  }
  // One at a time per job: those who ask while its view is made wait for it and share it.
  auto making = view->making();
  std::shared_lock lock(state_->jobs_mutex);
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end()) return nullptr;
  const Held& held = it->second;
  if (auto text = view->find(held.changes)) return text;
  // The record and the result's texts are copied (the texts shared) and the view made after
  // the lock is released, so no change of any job waits for it: a big result takes a while.
  const std::uint64_t changes = held.changes;
  const bool finished = held.finished();
  const JobRecord record = held.record;
  std::shared_ptr<const PartialText> partial;
  if (record.status == status::running && held.partial_text.has_value()) {
    partial = std::make_shared<const PartialText>(held.partial_text);
  }
  auto result = held.result;
  lock.unlock();
  std::shared_ptr<const ViewText> text;
  if (finished) {
    const std::string_view pieces[] = {result_or_null(result)};
    text = std::make_shared<const ViewText>(view_text(record, pieces));
  } else if (partial) {
    // Polled as it grows: each state shares the pieces of the last, and none is joined.
    text = std::make_shared<const ViewText>(view_frame(record), partial->pieces(), partial);
  } else {
    const std::string_view pieces[] = {result_or_null(result)};
    text = std::make_shared<const ViewText>(view_frame(record), pieces, std::move(result));
  }
  view->keep(changes, text, finished);
  return text;
}

std::optional<std::string> JobStore::job_status(std::string_view job_id) const {
  std::shared_lock lock(state_->jobs_mutex);
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second.record.status;
}

void JobStore::update_status(std::string_view job_id, std::string new_status) {
  change_in_memory(job_id, [&](Held& held) {
    held.record.status = std::move(new_status);
    return true;
  });
}

void JobStore::set_ui_context(std::string_view job_id, std::string ui_context) {
  change_in_memory(job_id, [&](Held& held) {
    held.ui_context = std::move(ui_context);
    return true;
  });
}

void JobStore::set_cli_model(std::string_view job_id, std::string model) {
  change_in_memory(job_id, [&](Held& held) {
    held.record.cli_model = std::move(model);
    return true;
  });
}

void JobStore::set_partial_result(std::string_view job_id, json partial, const std::vector<std::string>& allowed_keys) {
  // Filtering and the texts of what is new need no lock.
  std::vector<std::pair<std::string, PartialText::Text>> member_texts;
  PartialText::Text whole;
  if (partial.is_object()) {
    for (const auto& [key, value] : partial.items()) {
      if (std::find(allowed_keys.begin(), allowed_keys.end(), key) != allowed_keys.end()) {
        member_texts.emplace_back(key, PartialText::text_of(value));
      }
    }
  } else {
    whole = PartialText::text_of(partial);
  }
  partial = json();  // freed before the lock is taken
  change_in_memory(job_id, [&](Held& held) {
    if (held.record.status != status::running) return false;
    auto& stored = held.partial_text;
    if (whole) {
      stored.replace(std::move(whole));
      return true;
    }
    if (!stored.has_value() || !stored.is_object()) stored.clear_to_object();
    for (auto& [key, text] : member_texts) stored.set_member(key, std::move(text));
    return true;
  });
}

void JobStore::extend_partial_list(std::string_view job_id, const std::string& key, json::array_t items,
                                   const std::vector<std::string>& allowed_keys) {
  if (items.empty() || std::find(allowed_keys.begin(), allowed_keys.end(), key) == allowed_keys.end()) return;
  auto run = PartialText::run_of(items);
  items = {};  // freed before the lock is taken
  change_in_memory(job_id, [&](Held& held) {
    if (held.record.status != status::running) return false;
    auto& stored = held.partial_text;
    if (!stored.has_value() || !stored.is_object()) stored.clear_to_object();
    stored.extend_member(key, std::move(run), !stored.member_is_list(key));
    return true;
  });
}

void JobStore::complete_job(std::string_view job_id, std::string result_text, std::optional<std::string> session_id) {
  auto text = std::make_shared<const std::string>(std::move(result_text));
  change_and_persist(job_id, [&](Held& held) {
    held.record.status = status::complete;
    held.result = std::move(text);
    held.record.cli_session_id = std::move(session_id);
    return true;
  });
}

void JobStore::fail_job(std::string_view job_id, std::string type, std::string message) {
  change_and_persist(job_id, [&](Held& held) {
    held.record.status = status::failed;
    held.record.error = JobError{std::move(type), std::move(message)};
    return true;
  });
}

void JobStore::update_session_id(std::string_view job_id, std::string session_id) {
  change_and_persist(job_id, [&](Held& held) {
    held.record.cli_session_id = std::move(session_id);
    return true;
  });
}

void JobStore::add_chat_message(std::string_view job_id, std::string role, std::string content) {
  content.resize(core::cut_at_char_boundary(content, kMaxChatMessageBytes).size());
  change_and_persist(job_id, [&](Held& held) {
    auto& history = held.record.chat_history;
    history.push_back(ChatMessage{std::move(role), std::move(content)});
    if (history.size() > kMaxChatMessages) {
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxChatMessages));
    }
    return true;
  });
}

namespace {

// `result` with `insight` appended to its "insights" list, or none when it holds no such list.
bool append_to_insights(json& result, const json& insight) {
  if (!result.is_object()) return false;
  auto it = result.find("insights");
  if (it == result.end() || !it->is_array()) return false;
  it->push_back(insight);
  return true;
}

}  // namespace

void JobStore::append_insight(std::string_view job_id, json insight) {
  // The longer result text is made outside the lock from the text seen, and stored only if
  // that is still the job's result; else it is made again from the newer one.
  for (;;) {
    std::shared_ptr<const std::string> seen;
    {
      std::shared_lock lock(state_->jobs_mutex);
      auto it = state_->jobs.find(job_id);
      if (it == state_->jobs.end()) return;
      seen = it->second.result;
    }
    if (!seen) return;
    json result = parse_result(*seen);
    if (!append_to_insights(result, insight)) return;
    auto longer = std::make_shared<const std::string>(core::dump(result));
    bool again = false;
    change_and_persist(job_id, [&](Held& held) {
      again = held.result != seen;
      if (!again) held.result = std::move(longer);
      return !again;
    });
    if (!again) return;
  }
}

std::shared_ptr<const std::string> JobStore::shared_listing(const std::optional<std::string>& figma_file_key) const {
  bool made = false;
  auto text = state_->listings.shared(figma_file_key, [&] {
    made = true;
    // The items are taken under the jobs lock, and sorted and joined after it is released.
    std::vector<std::shared_ptr<const ListItem>> items;
    std::shared_lock lock(state_->jobs_mutex);
    items.reserve(state_->jobs.size());
    const std::uint64_t generation = state_->listings.generation();
    for (const auto& [id, held] : state_->jobs) {
      if (held.finished() && held.record.status == status::complete && is_key_match(held.record, figma_file_key)) {
        items.push_back(held.item);
      }
    }
    return std::pair{generation, std::move(items)};
  });
  // What making a long list took besides its text goes back, as after a job.
  constexpr std::size_t kLongListing = 1 << 20;
  if (made && text->size() >= kLongListing) give_back_when_idle(state_);
  return text;
}

std::shared_ptr<const std::string> JobStore::made_listing(const std::optional<std::string>& figma_file_key) const {
  return state_->listings.made(figma_file_key);
}

std::shared_ptr<const ViewText> JobStore::latest_complete_view(
    const std::optional<std::string>& figma_file_key) const {
  std::string latest_id;
  {
    std::shared_lock lock(state_->jobs_mutex);
    const JobRecord* latest = nullptr;
    for (const auto& [id, held] : state_->jobs) {
      const JobRecord& record = held.record;
      if (record.status == status::complete && held.finished() && is_key_match(record, figma_file_key) &&
          (latest == nullptr || record.created_at > latest->created_at)) {
        latest = &record;
      }
    }
    if (latest == nullptr) return nullptr;
    latest_id = latest->job_id;
  }
  return shared_view(latest_id);
}

ProjectStore& JobStore::projects() const { return state_->projects; }

}  // namespace ondrel::jobs
