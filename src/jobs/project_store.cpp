#include "jobs/project_store.h"

#include <mutex>

#include "core/uuid.h"

namespace ondrel::jobs {

std::string ProjectStore::store_project(ImportedProject project) {
  std::string id = core::new_uuid_v4();
  // Held for as long as the project is: no room kept beyond its bytes.
  if (project.text.capacity() - project.text.size() > project.text.size() / 16) project.text.shrink_to_fit();
  auto document = std::make_shared<const ImportedProject>(std::move(project));
  // Declared before the lock so that evicted documents are freed after it is released.
  std::vector<std::shared_ptr<const ImportedProject>> evicted;
  std::unique_lock lock(mutex_);
  while (order_.size() >= kMaxProjects) {
    if (auto it = projects_.find(order_.front()); it != projects_.end()) {
      evicted.push_back(std::move(it->second));
      projects_.erase(it);
    }
    order_.pop_front();
  }
  projects_.emplace(id, std::move(document));
  order_.push_back(id);
  return id;
}

std::shared_ptr<const ImportedProject> ProjectStore::get_project(std::string_view project_id) const {
  std::shared_lock lock(mutex_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) return nullptr;
  return it->second;
}

}  // namespace ondrel::jobs
