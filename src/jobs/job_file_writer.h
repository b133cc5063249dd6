#pragma once
// The job files `<dir>/<job_id>.json` as the job store writes them: atomically (0600), and in
// the order of the versions the store gives its copies, so that a copy taken earlier but
// written later never replaces a newer file. A failed write is logged at error level with the
// file and the system's reason, and written again (see core::retry_write_later) until it
// lands, a newer version of the job lands first, or the writer is gone with its store; the
// log says so at info level. Safe for concurrent use; made shared (make_shared), for the
// writes tried again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/string_map.h"

namespace ondrel::jobs {

class JobFileWriter : public std::enable_shared_from_this<JobFileWriter> {
 public:
  // `before_write` (may be empty) is called by each write before it is ordered against the
  // others: tests hold a write there to order racing writes.
  JobFileWriter(std::filesystem::path dir, std::function<void(std::string_view job_id)> before_write);

  const std::filesystem::path& dir() const { return dir_; }

  // Writes `text`, the job's `version`, unless the file holds a newer version already.
  void write(const std::string& job_id, std::string_view text, std::uint64_t version);

 private:
  // The newest version of each job already on disk. Striped so that writes of different jobs
  // rarely wait on each other; a stripe's mutex is held across the write, which also
  // serialises writes of one job.
  class FileVersions {
   public:
    // Writes `text`, the job's `version`, to `file` unless a newer version of the job is
    // there already: true when it wrote, false when a newer one made the write needless.
    std::expected<bool, std::string> write_unless_newer(const std::string& job_id, const std::filesystem::path& file,
                                                        std::string_view text, std::uint64_t version);

   private:
    struct Slot {
      std::mutex mutex;
      StringMap<std::uint64_t> written;
    };
    std::array<Slot, 64> slots_;
  };

  // Has the write tried again until it lands, unless a newer version lands first or these
  // files are gone.
  void retry(const std::string& job_id, const std::filesystem::path& file, std::shared_ptr<const std::string> text,
             std::uint64_t version);

  std::filesystem::path dir_;
  std::function<void(std::string_view job_id)> before_write_;
  FileVersions versions_;
};

}  // namespace ondrel::jobs
