#pragma once
// The imported designs of this run, in memory only: at most kMaxProjects, the oldest stored
// leaving first. Safe for concurrent use; not copyable (the job store holds the one of a run,
// see JobStore::projects).

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/string_map.h"

namespace ondrel::jobs {

inline constexpr std::size_t kMaxProjects = 50;

// One imported design: the document's JSON text as it was imported (checked then), and the
// few facts read from it at import, so that the routes that need only these never parse the
// document. An analysis parses the text when it runs. Held this way, a project costs about
// the bytes of its text, however its JSON is shaped.
struct ImportedProject {
  std::string text;  // the whole design document, valid JSON
  // figma.fileKey, figma.pageId and figma.pageName, each when it is a text.
  std::optional<std::string> figma_file_key;
  std::optional<std::string> figma_page_id;
  std::optional<std::string> figma_page_name;
  // Where each frame's "imageData" text starts in `text` (at its opening quote), in frame
  // order; none for a frame whose "imageData" is no text (which the import refuses).
  std::vector<std::optional<std::size_t>> image_offsets;
};

class ProjectStore {
 public:
  ProjectStore() = default;
  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;

  // Stores the project under a new project id and returns the id. The project is taken over,
  // not copied.
  std::string store_project(ImportedProject project);
  // The stored project, or null for an unknown id. Stored projects never change, so the
  // store hands out shared read-only access instead of a copy of up to 10 MiB.
  std::shared_ptr<const ImportedProject> get_project(std::string_view project_id) const;

 private:
  mutable std::shared_mutex mutex_;
  StringMap<std::shared_ptr<const ImportedProject>> projects_;
  std::deque<std::string> order_;  // oldest stored first
};

}  // namespace ondrel::jobs
