#include "jobs/job_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/allocator.h"
#include "core/cpu_pool.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/uuid.h"
#include "jobs/job_file.h"
#include "jobs/job_view.h"
#include "jobs/timestamp.h"

namespace ondrel::jobs {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool is_key_match(const Job& job, const std::optional<std::string>& figma_file_key) {
  return !figma_file_key || (job.figma_file_key && *job.figma_file_key == *figma_file_key);
}

// The newest version of each job already on disk, so that a copy taken earlier but written
// later never replaces a newer file. Striped so that writes of different jobs rarely wait on
// each other; a stripe's mutex is held across the write, which also serialises writes of one job.
class FileVersions {
 public:
  struct Slot {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> written;
  };

  Slot& slot_for(std::string_view job_id) { return slots_[StringHash{}(job_id) % slots_.size()]; }

  // Writes `text`, the job's `version`, to `file` unless a newer version of the job is there
  // already: true when it wrote, false when a newer one made the write needless.
  std::expected<bool, std::string> write_unless_newer(const std::string& job_id, const std::filesystem::path& file,
                                                      std::string_view text, std::uint64_t version) {
    Slot& slot = slot_for(job_id);
    std::lock_guard lock(slot.mutex);
    auto it = slot.written.find(job_id);
    if (it != slot.written.end() && it->second > version) return false;
    if (auto written = core::write_file_atomic(file, text, kFileMode); !written) {
      return std::unexpected(std::move(written.error()));
    }
    slot.written.insert_or_assign(job_id, version);
    return true;
  }

 private:
  std::array<Slot, 64> slots_;
};

// The job without its result, partial result and UI context: what its file and its view need
// besides the result text.
Job small_fields(const Job& job) {
  Job copy;
  copy.job_id = job.job_id;
  copy.project_id = job.project_id;
  copy.cli = job.cli;
  copy.status = job.status;
  copy.error = job.error;
  copy.chat_history = job.chat_history;
  copy.cli_session_id = job.cli_session_id;
  copy.created_at = job.created_at;
  copy.figma_file_key = job.figma_file_key;
  copy.figma_page_id = job.figma_page_id;
  copy.figma_page_name = job.figma_page_name;
  copy.cli_model = job.cli_model;
  return copy;
}

template <typename Jobs>
bool no_job_unfinished(const Jobs& jobs) {
  return std::none_of(jobs.begin(), jobs.end(), [](const auto& entry) { return !is_finished(entry.second.job.status); });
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

// A finished job's list item: its frame around its result text. Immutable, so that the list is
// joined after the lock is released.
struct ListItem {
  ListItemFrame frame;
  std::shared_ptr<const std::string> result;  // null: no result
  std::string created_at;
};

// The view of one job as last made, shared by its readers (see JobStore::shared_view).
struct MadeView {
  std::uint64_t changes = 0;  // the job's count when it was made
  std::weak_ptr<const std::string> text;
  std::shared_ptr<const std::string> kept;  // the view of a job that is not finished
};
struct ViewShare {
  std::mutex making;  // held while a view is made: others wait and share it
  // Read without a lock by the many pollers of a running job.
  std::atomic<std::shared_ptr<const MadeView>> made{std::make_shared<const MadeView>()};
};

// A running job's partial result as text, kept beside its value in immutable pieces: a view is
// joined from a copy of them after the lock is released, and a change dumps only what it brings
// (a lengthened list its new elements), before the lock is taken.
class PartialText {
 public:
  using Text = std::shared_ptr<const std::string>;

  explicit PartialText(const std::optional<json>& value) {
    if (!value) return;
    if (!value->is_object()) {
      whole_ = text_of(*value);
      return;
    }
    for (const auto& [key, member] : value->items()) set_member(key, text_of(member));
  }

  static Text text_of(const json& value) { return std::make_shared<const std::string>(core::dump(value)); }
  // The comma-joined texts of list elements.
  static Text run_of(const json::array_t& items) {
    std::string run;
    for (const auto& item : items) {
      if (!run.empty()) run += ',';
      core::append_dump(run, item);
    }
    return std::make_shared<const std::string>(std::move(run));
  }

  // The value became this one, not an object.
  void replace(Text whole) {
    whole_ = std::move(whole);
    members_.clear();
  }
  // The value became an empty object.
  void clear_to_object() {
    whole_.reset();
    members_.clear();
  }
  void set_member(const std::string& key, Text text) {
    Member& member = member_for(key);
    member.whole = std::move(text);
    member.runs.clear();
  }
  // The member's list (a new one when `fresh`) got the elements of `run`.
  void extend_member(const std::string& key, Text run, bool fresh) {
    Member& member = member_for(key);
    if (fresh) {
      member.whole.reset();
      member.runs.clear();
    } else if (member.whole) {
      // A list set whole: its elements become the first run.
      const std::string& list = *member.whole;
      if (list.size() > 2) member.runs.push_back(std::make_shared<const std::string>(list.substr(1, list.size() - 2)));
      member.whole.reset();
    }
    member.runs.push_back(std::move(run));
  }

  // The dump of the value, in pieces that live as long as this copy does.
  std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> out;
    if (whole_) {
      out.emplace_back(*whole_);
      return out;
    }
    out.emplace_back("{");
    bool first_member = true;
    for (const auto& [key, member] : members_) {
      out.emplace_back(first_member ? std::string_view(member.head).substr(1) : std::string_view(member.head));
      first_member = false;
      if (member.whole) {
        out.emplace_back(*member.whole);
        continue;
      }
      out.emplace_back("[");
      bool first_run = true;
      for (const auto& run : member.runs) {
        if (!first_run) out.emplace_back(",");
        first_run = false;
        out.emplace_back(*run);
      }
      out.emplace_back("]");
    }
    out.emplace_back("}");
    return out;
  }

 private:
  struct Member {
    std::string head;  // ,"key":
    Text whole;        // the member's text; null for a list held in runs
    std::vector<Text> runs;
  };
  Member& member_for(const std::string& key) {
    auto [it, added] = members_.try_emplace(key);
    if (added) {
      it->second.head = ",";
      core::append_dump(it->second.head, json(key));
      it->second.head += ':';
    }
    return it->second;
  }

  Text whole_;  // a value that is not an object
  // An object's members in its dump's order of keys.
  std::map<std::string, Member, std::less<>> members_;
};

}  // namespace

struct JobStore::Held {
  explicit Held(Job record)
      : job(std::move(record)), partial_text(job.partial_result), view(std::make_shared<ViewShare>()) {
    settle();
  }

  // Puts the job in the form its status asks for, after any change: a finished job's result
  // becomes text (a result value handed in is dumped here) and its list item is made anew; a
  // job that is no longer finished gets its result back as a value.
  void settle() {
    ++changes;
    if (is_finished(job.status)) {
      if (job.result) {
        result_text = std::make_shared<const std::string>(core::dump(*job.result));
        job.result.reset();
      }
      item = std::make_shared<const ListItem>(ListItem{list_item_frame(job), result_text, job.created_at});
    } else if (item) {
      if (result_text) job.result = parse_result(*result_text);
      result_text.reset();
      item.reset();
    }
  }

  Job job;  // a finished job's result is `result_text`, never `job.result`
  PartialText partial_text;  // of `job.partial_result`, changed with it
  std::shared_ptr<const std::string> result_text;
  std::shared_ptr<const ListItem> item;  // finished jobs only
  std::uint64_t changes = 0;             // of this job, for its shared view
  std::shared_ptr<ViewShare> view;
};

struct JobStore::State {
  mutable std::shared_mutex jobs_mutex;
  std::unordered_map<std::string, Held, StringHash, std::equal_to<>> jobs;
  // Counts the changes of `jobs` (taken with their lock), so that a rendered list knows when
  // it is out of date.
  std::atomic<std::uint64_t> generation{0};
  std::unique_lock<std::shared_mutex> change_lock() {
    std::unique_lock lock(jobs_mutex);
    generation.fetch_add(1, std::memory_order_release);
    return lock;
  }

  // Rendered lists still held by someone (a reply being written), newest last.
  struct Listing {
    std::optional<std::string> figma_file_key;
    std::uint64_t generation = 0;
    std::weak_ptr<const std::string> text;
  };
  std::mutex listings_mutex;
  std::deque<Listing> listings;
  // The newest list made, kept while nobody holds it: a client asking again and again while
  // the store is unchanged gets the same text, with no new one made and freed each time (at
  // most one list's bytes, let go when the next list is made).
  std::shared_ptr<const std::string> newest_listing;
  // Orders the copies handed to the file writer; taken under the jobs lock for changes.
  std::atomic<std::uint64_t> next_version{1};

  // Lock order: projects_mutex, then order_mutex.
  mutable std::shared_mutex projects_mutex;
  std::unordered_map<std::string, std::shared_ptr<const ImportedProject>, StringHash, std::equal_to<>> projects;
  mutable std::shared_mutex order_mutex;
  std::deque<std::string> project_order;

  FileVersions file_versions;
  JobStoreConfig config;
};

namespace {

std::filesystem::path jobs_folder() { return core::data_dir() / "jobs"; }

}  // namespace

std::size_t JobStore::remove_leftover_temporaries() {
  return core::remove_write_temporaries(jobs_folder(), [](std::string_view file) { return file.ends_with(".json"); });
}

JobStore::JobStore() : JobStore(JobStoreConfig{}) {}

JobStore::JobStore(JobStoreConfig config) : state_(std::make_shared<State>()), jobs_dir_(jobs_folder()) {
  state_->config = std::move(config);
  (void)core::create_dirs(jobs_dir_, kFolderMode);
  load_and_prune();
}

void JobStore::load_and_prune() {
  std::vector<std::filesystem::path> files;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(jobs_dir_, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      // A FIFO or folder named "*.json" is not a job file; reading it could block or fail.
      std::error_code type_ec;
      if (path.extension() != ".json" || !it->is_regular_file(type_ec)) continue;
      files.push_back(path);
    }
  }
  // Read, parsed and turned into text on the pool, every n-th file by each of its n threads;
  // taken in the listing's order after.
  std::vector<std::optional<Held>> loaded(files.size());
  const std::size_t shares = std::min(files.size(), core::cpu_pool_size());
  std::vector<std::future<void>> shares_done;
  shares_done.reserve(shares);
  for (std::size_t share = 0; share < shares; ++share) {
    shares_done.push_back(boost::asio::post(core::cpu_pool(), boost::asio::use_future([&, share] {
      for (std::size_t i = share; i < files.size(); i += shares) {
        auto text = core::read_file(files[i]);
        if (!text) continue;
        auto job = parse_job_file(*text);
        if (!job || !is_safe_job_id(job->job_id)) continue;
        loaded[i].emplace(std::move(*job));
      }
    })));
  }
  for (auto& done : shares_done) done.get();

  struct Aged {
    std::size_t file;
    std::string job_id;
  };
  std::vector<Aged> old;
  // Prune: one instant for the whole pass; an unparsable or future time keeps the job.
  const auto now = std::chrono::system_clock::now();
  {
    auto lock = state_->change_lock();
    state_->jobs.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!loaded[i]) continue;
      auto created = parse_rfc3339(loaded[i]->job.created_at);
      if (created && now - *created >= kFinishedJobMaxAge) old.push_back({i, loaded[i]->job.job_id});
      std::string id = loaded[i]->job.job_id;
      state_->jobs.insert_or_assign(std::move(id), std::move(*loaded[i]));
    }
  }
  loaded.clear();
  for (const auto& entry : old) {
    std::error_code ec;
    std::filesystem::remove(files[entry.file], ec);
    auto lock = state_->change_lock();
    state_->jobs.erase(entry.job_id);
  }
}

void JobStore::persist_job_sync(const Job& job) const {
  if (!is_finished(job.status) || !is_safe_job_id(job.job_id)) return;
  write_job_file(job.job_id, render_job_file(job), state_->next_version.fetch_add(1));
}

void JobStore::write_job_file(const std::string& job_id, const std::string& text, std::uint64_t version) const {
  if (state_->config.before_file_write) state_->config.before_file_write(job_id);
  const std::filesystem::path file = jobs_dir_ / (job_id + ".json");
  auto written = state_->file_versions.write_unless_newer(job_id, file, text, version);
  if (!written) {
    // Memory keeps the change; the log says the file did not get it, and it is written again
    // once it can be (a later version of the job replaces this one).
    core::log_error("[jobs] failed to write " + core::escape_controls(file.string()) + ": " + written.error());
    retry_job_write(state_, job_id, file, std::make_shared<const std::string>(text), version);
  }
}

void JobStore::retry_job_write(const std::shared_ptr<State>& state, const std::string& job_id,
                               const std::filesystem::path& file, std::shared_ptr<const std::string> text,
                               std::uint64_t version) {
  std::weak_ptr<State> weak = state;
  core::retry_write_later(file.string(), [weak, job_id, file, text = std::move(text), version] {
    auto state = weak.lock();
    if (!state) return true;  // the store is gone, and its jobs with it
    auto written = state->file_versions.write_unless_newer(job_id, file, *text, version);
    if (!written) return false;
    if (*written) core::log_info("[jobs] wrote " + core::escape_controls(file.string()) + " after an earlier write failed");
    return true;
  });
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
  Job copy;
  std::shared_ptr<const std::string> result;
  bool last_ended = false;
  {
    auto lock = state_->change_lock();
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return;
    Held& held = it->second;
    const bool was_finished = held.item != nullptr;
    if (!change(held)) return;
    held.settle();
    last_ended = !was_finished && held.item && no_job_unfinished(state_->jobs);
    // Unfinished jobs are never written.
    if (held.item && is_safe_job_id(held.job.job_id)) {
      version = state_->next_version.fetch_add(1);
      copy = small_fields(held.job);
      result = held.result_text;
    }
  }
  if (version != 0) write_job_file(copy.job_id, render_job_file(copy, result_or_null(result)), version);
  // The allocator keeps what an analysis freed for the next texts and trees of that analysis;
  // once no job is left, what it kept goes back to the system, off the caller's thread.
  if (last_ended) boost::asio::post(core::cpu_pool(), [] { core::give_back_free_memory(); });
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
        if (is_finished(it->second.job.status)) candidates.push_back({it->second.job.created_at, order, it});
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
  std::optional<Job> job;
  std::shared_ptr<const std::string> result;
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return std::nullopt;
    job = it->second.job;
    result = it->second.result_text;
  }
  if (result) job->result = parse_result(*result);
  return job;
}

std::shared_ptr<const std::string> JobStore::made_view(std::string_view job_id) const {
  std::shared_ptr<ViewShare> share;
  std::uint64_t changes = 0;
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return nullptr;
    share = it->second.view;
    changes = it->second.changes;
  }
  // Never waits: a view being made is waited for on the CPU pool, in shared_view.
  const auto made = share->made.load();
  if (made->changes != changes) return nullptr;
  return made->text.lock();
}

std::shared_ptr<const std::string> JobStore::shared_view(std::string_view job_id) const {
  std::shared_ptr<ViewShare> share;
  {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return nullptr;
    share = it->second.view;
  }
  // One at a time per job: those who ask while its view is made wait for it and share it.
  std::lock_guard making(share->making);
  std::shared_lock lock(state_->jobs_mutex);
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end()) return nullptr;
  const Held& held = it->second;
  if (const auto made = share->made.load(); made->changes == held.changes) {
    if (auto text = made->text.lock()) return text;
  }
  auto made = std::make_shared<MadeView>();
  made->changes = held.changes;
  if (held.item) {
    // Written around the result's text after the lock is released: a big one takes a while.
    Job fields = small_fields(held.job);
    auto result = held.result_text;
    lock.unlock();
    auto text = std::make_shared<const std::string>(view_text(fields, result_or_null(result)));
    made->text = text;  // only while someone holds it
    share->made.store(std::move(made));
    return text;
  }
  // Not finished: the fields and the pieces of the result are copied (the result's texts shared)
  // and the view joined after the lock is released, so no change of any job waits for it.
  Job fields = small_fields(held.job);
  std::optional<PartialText> pieces;
  std::optional<json> result;
  if (held.job.status == status::running && held.job.partial_result) {
    pieces = held.partial_text;
  } else if (held.job.result) {
    result = held.job.result;  // only a job taken back from finished holds one
  }
  lock.unlock();
  std::shared_ptr<const std::string> text;
  if (pieces) {
    text = std::make_shared<const std::string>(view_text(fields, pieces->pieces()));
  } else {
    fields.result = std::move(result);
    text = std::make_shared<const std::string>(view_text(fields));
  }
  made->text = text;
  made->kept = text;
  share->made.store(std::move(made));
  return text;
}

std::optional<std::string> JobStore::job_status(std::string_view job_id) const {
  std::shared_lock lock(state_->jobs_mutex);
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second.job.status;
}

void JobStore::update_status(std::string_view job_id, std::string new_status) {
  change_in_memory(job_id, [&](Held& held) {
    held.job.status = std::move(new_status);
    return true;
  });
}

void JobStore::set_ui_context(std::string_view job_id, std::string ui_context) {
  change_in_memory(job_id, [&](Held& held) {
    held.job.ui_context = std::move(ui_context);
    return true;
  });
}

void JobStore::set_cli_model(std::string_view job_id, std::string model) {
  change_in_memory(job_id, [&](Held& held) {
    held.job.cli_model = std::move(model);
    return true;
  });
}

void JobStore::set_partial_result(std::string_view job_id, json partial, const std::vector<std::string>& allowed_keys) {
  // Filtering and the texts of what is new need no lock.
  std::vector<std::pair<std::string, PartialText::Text>> member_texts;
  PartialText::Text whole;
  if (partial.is_object()) {
    json kept = json::object();
    for (auto& [key, value] : partial.items()) {
      if (std::find(allowed_keys.begin(), allowed_keys.end(), key) != allowed_keys.end()) {
        member_texts.emplace_back(key, PartialText::text_of(value));
        kept[key] = std::move(value);
      }
    }
    partial = std::move(kept);
  } else {
    whole = PartialText::text_of(partial);
  }
  change_in_memory(job_id, [&](Held& held) {
    if (held.job.status != status::running) return false;
    auto& stored = held.job.partial_result;
    if (!partial.is_object()) {
      stored = std::move(partial);
      held.partial_text.replace(std::move(whole));
      return true;
    }
    if (!stored || !stored->is_object()) {
      stored = json::object();
      held.partial_text.clear_to_object();
    }
    for (auto& [key, value] : partial.items()) (*stored)[key] = std::move(value);
    for (auto& [key, text] : member_texts) held.partial_text.set_member(key, std::move(text));
    return true;
  });
}

void JobStore::extend_partial_list(std::string_view job_id, const std::string& key, json::array_t items,
                                   const std::vector<std::string>& allowed_keys) {
  if (items.empty() || std::find(allowed_keys.begin(), allowed_keys.end(), key) == allowed_keys.end()) return;
  auto run = PartialText::run_of(items);
  change_in_memory(job_id, [&](Held& held) {
    if (held.job.status != status::running) return false;
    auto& stored = held.job.partial_result;
    if (!stored || !stored->is_object()) {
      stored = json::object();
      held.partial_text.clear_to_object();
    }
    json& list = (*stored)[key];
    const bool fresh = !list.is_array();
    if (fresh) list = json::array();
    auto& elements = list.get_ref<json::array_t&>();
    elements.insert(elements.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    held.partial_text.extend_member(key, std::move(run), fresh);
    return true;
  });
}

void JobStore::complete_job(std::string_view job_id, json result, std::optional<std::string> session_id) {
  // The result is held as text: dumped before the lock is taken, and its value freed after.
  complete_job_with_text(job_id, core::dump(result), std::move(session_id));
}

void JobStore::complete_job_with_text(std::string_view job_id, std::string result_text,
                                      std::optional<std::string> session_id) {
  auto text = std::make_shared<const std::string>(std::move(result_text));
  change_and_persist(job_id, [&](Held& held) {
    held.job.status = status::complete;
    held.job.result.reset();
    held.result_text = std::move(text);
    held.job.cli_session_id = std::move(session_id);
    return true;
  });
}

void JobStore::fail_job(std::string_view job_id, std::string type, std::string message) {
  change_and_persist(job_id, [&](Held& held) {
    held.job.status = status::failed;
    held.job.error = JobError{std::move(type), std::move(message)};
    return true;
  });
}

void JobStore::update_session_id(std::string_view job_id, std::string session_id) {
  change_and_persist(job_id, [&](Held& held) {
    held.job.cli_session_id = std::move(session_id);
    return true;
  });
}

void JobStore::add_chat_message(std::string_view job_id, std::string role, std::string content) {
  content.resize(core::cut_at_char_boundary(content, kMaxChatMessageBytes).size());
  change_and_persist(job_id, [&](Held& held) {
    auto& history = held.job.chat_history;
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
  // A finished job's longer result text is made outside the lock from the text seen, and
  // stored only if that is still the job's result; else it is made again from the newer one.
  for (;;) {
    bool finished = false;
    std::shared_ptr<const std::string> seen;
    {
      std::shared_lock lock(state_->jobs_mutex);
      auto it = state_->jobs.find(job_id);
      if (it == state_->jobs.end()) return;
      finished = it->second.item != nullptr;
      seen = it->second.result_text;
    }
    std::shared_ptr<const std::string> longer;
    if (finished) {
      if (!seen) return;
      json result = parse_result(*seen);
      if (!append_to_insights(result, insight)) return;
      longer = std::make_shared<const std::string>(core::dump(result));
    }
    bool again = false;
    change_and_persist(job_id, [&](Held& held) {
      if ((held.item != nullptr) != finished || held.result_text != seen) {
        again = true;
        return false;
      }
      if (finished) {
        held.result_text = std::move(longer);
        return true;
      }
      return held.job.result && append_to_insights(*held.job.result, insight);
    });
    if (!again) return;
  }
}

std::shared_ptr<const std::string> JobStore::shared_listing(const std::optional<std::string>& figma_file_key) const {
  // One at a time: those who ask while a list is made wait for it and share it.
  std::lock_guard lock(state_->listings_mutex);
  auto& listings = state_->listings;
  std::erase_if(listings, [](const State::Listing& l) { return l.text.expired(); });
  const std::uint64_t now = state_->generation.load(std::memory_order_acquire);
  for (const auto& listing : listings) {
    if (listing.generation == now && listing.figma_file_key == figma_file_key) {
      if (auto text = listing.text.lock()) return text;
    }
  }
  // The items are taken under the jobs lock, and sorted and joined after it is released.
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<const ListItem>> items;
  {
    std::shared_lock jobs_lock(state_->jobs_mutex);
    generation = state_->generation.load(std::memory_order_acquire);
    for (const auto& [id, held] : state_->jobs) {
      if (held.item && held.job.status == status::complete && is_key_match(held.job, figma_file_key)) {
        items.push_back(held.item);
      }
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->created_at > b->created_at; });
  std::size_t size = std::string_view(R"({"jobs":[]})").size() + items.size();
  for (const auto& item : items) {
    size += item->frame.head.size() + result_or_null(item->result).size() + item->frame.tail.size();
  }
  std::string out;
  out.reserve(size);
  out += R"({"jobs":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i]->frame.head;
    out += result_or_null(items[i]->result);
    out += items[i]->frame.tail;
  }
  out += "]}";
  auto text = std::make_shared<const std::string>(std::move(out));
  constexpr std::size_t kListings = 16;
  if (listings.size() >= kListings) listings.pop_front();
  listings.push_back({figma_file_key, generation, text});
  state_->newest_listing = text;
  return text;
}

std::shared_ptr<const std::string> JobStore::latest_complete_view(
    const std::optional<std::string>& figma_file_key) const {
  std::string latest_id;
  {
    std::shared_lock lock(state_->jobs_mutex);
    const Job* latest = nullptr;
    for (const auto& [id, held] : state_->jobs) {
      const Job& job = held.job;
      if (job.status == status::complete && held.item && is_key_match(job, figma_file_key) &&
          (latest == nullptr || job.created_at > latest->created_at)) {
        latest = &job;
      }
    }
    if (latest == nullptr) return nullptr;
    latest_id = latest->job_id;
  }
  return shared_view(latest_id);
}

std::string JobStore::store_project(ImportedProject project) {
  std::string id = core::new_uuid_v4();
  // Held for as long as the project is: no room kept beyond its bytes.
  if (project.text.capacity() - project.text.size() > project.text.size() / 16) project.text.shrink_to_fit();
  auto document = std::make_shared<const ImportedProject>(std::move(project));
  // Declared before the locks so that evicted documents are freed after they are released.
  std::vector<std::shared_ptr<const ImportedProject>> evicted;
  std::unique_lock projects_lock(state_->projects_mutex);
  std::unique_lock order_lock(state_->order_mutex);
  while (state_->project_order.size() >= kMaxProjects) {
    if (auto it = state_->projects.find(state_->project_order.front()); it != state_->projects.end()) {
      evicted.push_back(std::move(it->second));
      state_->projects.erase(it);
    }
    state_->project_order.pop_front();
  }
  state_->projects.emplace(id, std::move(document));
  state_->project_order.push_back(id);
  return id;
}

std::shared_ptr<const ImportedProject> JobStore::get_project(std::string_view project_id) const {
  std::shared_lock lock(state_->projects_mutex);
  auto it = state_->projects.find(project_id);
  if (it == state_->projects.end()) return nullptr;
  return it->second;
}

}  // namespace ondrel::jobs
