#include "jobs/job_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobs/job_file.h"

namespace ondrel::jobs {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool is_complete_match(const Job& job, const std::optional<std::string>& figma_file_key) {
  if (job.status != status::complete) return false;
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

 private:
  std::array<Slot, 64> slots_;
};

}  // namespace

struct JobStore::State {
  mutable std::shared_mutex jobs_mutex;
  JobMap jobs;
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
  // Orders the copies handed to the file writer; taken under the jobs lock for changes.
  std::atomic<std::uint64_t> next_version{1};
  // Finished jobs changed whose file is not yet rendered, with the number of such changes: a
  // change is visible before its file is rendered, so a job evicted meanwhile has its file
  // written by the eviction. Marked under the jobs lock; lock order: jobs_mutex, then this.
  std::mutex unrendered_mutex;
  std::unordered_map<std::string, unsigned, StringHash, std::equal_to<>> unrendered;

  // Lock order: projects_mutex, then order_mutex.
  mutable std::shared_mutex projects_mutex;
  std::unordered_map<std::string, std::shared_ptr<const ImportedProject>, StringHash, std::equal_to<>> projects;
  mutable std::shared_mutex order_mutex;
  std::deque<std::string> project_order;

  FileVersions file_versions;
};

std::vector<std::pair<std::string, std::string>> evict_finished_jobs(const JobMap& jobs) {
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& [id, job] : jobs) {
    if (is_finished(job.status)) candidates.emplace_back(id, job.created_at);
  }
  return candidates;
}

namespace {

std::filesystem::path jobs_folder() { return core::data_dir() / "jobs"; }

}  // namespace

std::size_t JobStore::remove_leftover_temporaries() {
  return core::remove_write_temporaries(jobs_folder(), [](std::string_view file) { return file.ends_with(".json"); });
}

JobStore::JobStore() : state_(std::make_shared<State>()), jobs_dir_(jobs_folder()) {
  (void)core::create_dirs(jobs_dir_, kFolderMode);
  load_and_prune();
}

void JobStore::load_and_prune() {
  struct Loaded {
    std::filesystem::path file;
    std::string job_id;
    std::string created_at;
  };
  std::vector<Loaded> loaded;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(jobs_dir_, ec);
    if (ec) return;
    auto lock = state_->change_lock();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      // A FIFO or folder named "*.json" is not a job file; reading it could block or fail.
      std::error_code type_ec;
      if (path.extension() != ".json" || !it->is_regular_file(type_ec)) continue;
      auto text = core::read_file(path);
      if (!text) continue;
      auto job = parse_job_file(*text);
      if (!job || !is_safe_job_id(job->job_id)) continue;
      loaded.push_back(Loaded{path, job->job_id, job->created_at});
      std::string id = job->job_id;
      state_->jobs.insert_or_assign(std::move(id), std::move(*job));
    }
  }

  // Prune: one instant for the whole pass; an unparsable or future time keeps the job.
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : loaded) {
    auto created = core::parse_rfc3339(entry.created_at);
    if (!created || now - *created < kFinishedJobMaxAge) continue;
    std::error_code ec;
    std::filesystem::remove(entry.file, ec);
    auto lock = state_->change_lock();
    state_->jobs.erase(entry.job_id);
  }
}

void JobStore::persist_job_sync(const Job& job) const {
  if (!is_finished(job.status) || !is_safe_job_id(job.job_id)) return;
  write_job_file(job.job_id, render_job_file(job), state_->next_version.fetch_add(1));
}

void JobStore::write_job_file(const std::string& job_id, const std::string& text, std::uint64_t version) const {
  auto& slot = state_->file_versions.slot_for(job_id);
  std::lock_guard lock(slot.mutex);
  auto it = slot.written.find(job_id);
  if (it != slot.written.end() && it->second > version) return;
  const std::filesystem::path file = jobs_dir_ / (job_id + ".json");
  auto written = core::write_file_atomic(file, text, kFileMode);
  if (!written) {
    // Memory keeps the change; the log says the file did not get it.
    core::log_error("[jobs] failed to write " + core::escape_controls(file.string()) + ": " + written.error());
    return;
  }
  if (it == slot.written.end()) {
    slot.written.emplace(job_id, version);
  } else {
    it->second = version;
  }
}

template <typename Change>
void JobStore::change_and_persist(std::string_view job_id, Change&& change) {
  std::uint64_t version = 0;
  {
    auto lock = state_->change_lock();
    auto it = state_->jobs.find(job_id);
    if (it == state_->jobs.end()) return;
    if (!change(it->second)) return;
    // Unfinished jobs are never written.
    const Job& job = it->second;
    if (!is_finished(job.status) || !is_safe_job_id(job.job_id)) return;
    version = state_->next_version.fetch_add(1);
    std::lock_guard unrendered(state_->unrendered_mutex);
    ++state_->unrendered[job.job_id];
  }
  // The change is visible already; its file's text is made under the read lock, beside the
  // readers of the store, rather than from a copy of the job: the text of a big result takes
  // a while, and a copy costs more. A later change may be in the text too: its own write
  // carries a newer version, so the file still ends as the newest state.
  std::optional<std::string> text = read_job(job_id, render_job_file);
  {
    std::lock_guard unrendered(state_->unrendered_mutex);
    auto it = state_->unrendered.find(job_id);
    if (--it->second == 0) state_->unrendered.erase(it);
  }
  // Gone from memory in between: the eviction wrote its file.
  if (text) write_job_file(std::string(job_id), *text, version);
}

std::string JobStore::create_job(std::string project_id, std::string cli, std::optional<std::string> figma_file_key,
                                 std::optional<std::string> figma_page_id,
                                 std::optional<std::string> figma_page_name) {
  return create_job(make_queued_job(std::move(project_id), std::move(cli), std::move(figma_file_key),
                                    std::move(figma_page_id), std::move(figma_page_name)));
}

std::string JobStore::create_job(Job job) {
  std::string id = job.job_id;
  // Evicted jobs are freed after the lock is released: a big result takes a while to free.
  // Those whose last change has no file yet are written from here (see change_and_persist).
  std::vector<Job> evicted;
  std::vector<std::pair<Job*, std::uint64_t>> unwritten;
  {
    auto lock = state_->change_lock();
    auto& jobs = state_->jobs;
    if (jobs.size() >= kMaxJobsInMemory) {
      auto candidates = evict_finished_jobs(jobs);
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      std::size_t remove = std::min(candidates.size(), jobs.size() - (kMaxJobsInMemory - 1));
      evicted.reserve(remove);
      for (std::size_t i = 0; i < remove; ++i) {
        auto node = jobs.extract(candidates[i].first);
        evicted.push_back(std::move(node.mapped()));
      }
      std::lock_guard unrendered(state_->unrendered_mutex);
      for (Job& gone : evicted) {
        if (state_->unrendered.contains(gone.job_id)) unwritten.emplace_back(&gone, state_->next_version.fetch_add(1));
      }
    }
    jobs.insert_or_assign(id, std::move(job));
  }
  for (auto [gone, version] : unwritten) write_job_file(gone->job_id, render_job_file(*gone), version);
  return id;
}

template <typename Read>
auto JobStore::read_job(std::string_view job_id, Read&& read) const
    -> std::optional<std::invoke_result_t<Read&, const Job&>> {
  std::shared_lock lock(state_->jobs_mutex);
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end()) return std::nullopt;
  return read(it->second);
}

std::optional<Job> JobStore::get_job(std::string_view job_id) const {
  return read_job(job_id, [](const Job& job) { return job; });
}

std::optional<std::string> JobStore::render_job(std::string_view job_id,
                                                const std::function<std::string(const Job&)>& render) const {
  return read_job(job_id, render);
}

std::optional<std::string> JobStore::job_status(std::string_view job_id) const {
  return read_job(job_id, [](const Job& job) { return job.status; });
}

void JobStore::update_status(std::string_view job_id, std::string new_status) {
  auto lock = state_->change_lock();
  if (auto it = state_->jobs.find(job_id); it != state_->jobs.end()) it->second.status = std::move(new_status);
}

void JobStore::set_ui_context(std::string_view job_id, std::string ui_context) {
  auto lock = state_->change_lock();
  if (auto it = state_->jobs.find(job_id); it != state_->jobs.end()) it->second.ui_context = std::move(ui_context);
}

void JobStore::set_cli_model(std::string_view job_id, std::string model) {
  auto lock = state_->change_lock();
  if (auto it = state_->jobs.find(job_id); it != state_->jobs.end()) it->second.cli_model = std::move(model);
}

void JobStore::set_partial_result(std::string_view job_id, json partial, const std::vector<std::string>& allowed_keys) {
  // Filtering needs no lock.
  if (partial.is_object()) {
    json kept = json::object();
    for (auto& [key, value] : partial.items()) {
      if (std::find(allowed_keys.begin(), allowed_keys.end(), key) != allowed_keys.end()) {
        kept[key] = std::move(value);
      }
    }
    partial = std::move(kept);
  }
  auto lock = state_->change_lock();
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end() || it->second.status != status::running) return;
  auto& stored = it->second.partial_result;
  if (partial.is_object() && stored && stored->is_object()) {
    for (auto& [key, value] : partial.items()) (*stored)[key] = std::move(value);
  } else {
    stored = std::move(partial);
  }
}

void JobStore::extend_partial_list(std::string_view job_id, const std::string& key, json::array_t items,
                                   const std::vector<std::string>& allowed_keys) {
  if (items.empty() || std::find(allowed_keys.begin(), allowed_keys.end(), key) == allowed_keys.end()) return;
  auto lock = state_->change_lock();
  auto it = state_->jobs.find(job_id);
  if (it == state_->jobs.end() || it->second.status != status::running) return;
  auto& stored = it->second.partial_result;
  if (!stored || !stored->is_object()) stored = json::object();
  json& list = (*stored)[key];
  if (!list.is_array()) list = json::array();
  auto& elements = list.get_ref<json::array_t&>();
  elements.insert(elements.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

void JobStore::complete_job(std::string_view job_id, json result, std::optional<std::string> session_id) {
  change_and_persist(job_id, [&](Job& job) {
    job.status = status::complete;
    job.result = std::move(result);
    job.cli_session_id = std::move(session_id);
    return true;
  });
}

void JobStore::fail_job(std::string_view job_id, std::string type, std::string message) {
  change_and_persist(job_id, [&](Job& job) {
    job.status = status::failed;
    job.error = JobError{std::move(type), std::move(message)};
    return true;
  });
}

void JobStore::update_session_id(std::string_view job_id, std::string session_id) {
  change_and_persist(job_id, [&](Job& job) {
    job.cli_session_id = std::move(session_id);
    return true;
  });
}

void JobStore::add_chat_message(std::string_view job_id, std::string role, std::string content) {
  content.resize(core::cut_at_char_boundary(content, kMaxChatMessageBytes).size());
  change_and_persist(job_id, [&](Job& job) {
    auto& history = job.chat_history;
    history.push_back(ChatMessage{std::move(role), std::move(content)});
    if (history.size() > kMaxChatMessages) {
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxChatMessages));
    }
    return true;
  });
}

void JobStore::append_insight(std::string_view job_id, json insight) {
  change_and_persist(job_id, [&](Job& job) {
    if (!job.result || !job.result->is_object()) return false;
    auto it = job.result->find("insights");
    if (it == job.result->end() || !it->is_array()) return false;
    it->push_back(std::move(insight));
    return true;
  });
}

std::vector<Job> JobStore::list_complete_jobs(const std::optional<std::string>& figma_file_key) const {
  return list_complete_jobs(figma_file_key, nullptr);
}

std::vector<Job> JobStore::list_complete_jobs(const std::optional<std::string>& figma_file_key,
                                              std::uint64_t* generation) const {
  std::shared_lock lock(state_->jobs_mutex);
  if (generation != nullptr) *generation = state_->generation.load(std::memory_order_acquire);
  std::vector<const Job*> matches;
  for (const auto& [id, job] : state_->jobs) {
    if (is_complete_match(job, figma_file_key)) matches.push_back(&job);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Job* a, const Job* b) { return a->created_at > b->created_at; });
  std::vector<Job> copies;
  copies.reserve(matches.size());
  for (const Job* job : matches) copies.push_back(*job);
  return copies;
}

std::shared_ptr<const std::string> JobStore::shared_listing(
    const std::optional<std::string>& figma_file_key,
    const std::function<std::string(std::vector<Job>)>& render) const {
  // One at a time: those who ask while a list is rendered wait for it and share it.
  std::lock_guard lock(state_->listings_mutex);
  auto& listings = state_->listings;
  std::erase_if(listings, [](const State::Listing& l) { return l.text.expired(); });
  const std::uint64_t now = state_->generation.load(std::memory_order_acquire);
  for (const auto& listing : listings) {
    if (listing.generation == now && listing.figma_file_key == figma_file_key) {
      if (auto text = listing.text.lock()) return text;
    }
  }
  std::uint64_t generation = 0;
  auto text = std::make_shared<const std::string>(render(list_complete_jobs(figma_file_key, &generation)));
  constexpr std::size_t kListings = 16;
  if (listings.size() >= kListings) listings.pop_front();
  listings.push_back({figma_file_key, generation, text});
  return text;
}

std::optional<std::string> JobStore::render_latest_complete_job(
    const std::optional<std::string>& figma_file_key, const std::function<std::string(const Job&)>& render) const {
  std::shared_lock lock(state_->jobs_mutex);
  const Job* latest = nullptr;
  for (const auto& [id, job] : state_->jobs) {
    if (is_complete_match(job, figma_file_key) && (latest == nullptr || job.created_at > latest->created_at)) {
      latest = &job;
    }
  }
  if (latest == nullptr) return std::nullopt;
  return render(*latest);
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
