/*
 * Puts job texts on disk under a version check, and hands a failed write to a later retry that
 * goes through the same check. First attempts and retries may therefore run in any order on
 * different threads: whichever comes last, a higher version already written stands. The versions
 * are kept in memory only, so the first write of a job in a process finds none and goes ahead.
 */
#include "jobs/job_file_writer.h"

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace ondrel::jobs {
namespace {

constexpr mode_t kFileMode = 0600;

}  // namespace

JobFileWriter::JobFileWriter(std::filesystem::path dir, std::function<void(std::string_view job_id)> before_write)
    : dir_(std::move(dir)), before_write_(std::move(before_write)) {}

void JobFileWriter::write(const std::string& job_id, std::string_view text, std::uint64_t version) {
  if (before_write_) before_write_(job_id);
  const std::filesystem::path file = dir_ / (job_id + ".json");
  auto written = versions_.write_unless_newer(job_id, file, text, version);
  if (!written) {
    // Memory keeps the change; the log says the file did not get it, and it is written again
    // once it can be (a later version of the job replaces this one).
    core::log_error("[jobs] failed to write " + core::escape_controls(file.string()) + ": " + written.error());
    // The text is copied because the caller's view may end with this call, long before the retry
    // runs.
    retry(job_id, file, std::make_shared<const std::string>(text), version);
  }
}

void JobFileWriter::retry(const std::string& job_id, const std::filesystem::path& file,
                     std::shared_ptr<const std::string> text, std::uint64_t version) {
  // A weak pointer, so that a waiting retry does not keep the writer alive.
  core::retry_write_later(file.string(), [weak = weak_from_this(), job_id, file, text = std::move(text), version] {
    auto files = weak.lock();
    if (!files) return true;  // the store is gone, and its jobs with it
    auto written = files->versions_.write_unless_newer(job_id, file, *text, version);
    if (!written) return false;
    // False inside means a newer version landed first: the retry ends too, but without claiming a
    // write.
    if (*written) core::log_info("[jobs] wrote " + core::escape_controls(file.string()) + " after an earlier write failed");
    return true;
  });
}

std::expected<bool, std::string> JobFileWriter::FileVersions::write_unless_newer(const std::string& job_id,
                                                                          const std::filesystem::path& file,
                                                                          std::string_view text,
                                                                          std::uint64_t version) {
  // One id always maps to the same slot, so its check and write cannot interleave with another
  // write of that job.
  Slot& slot = slots_[StringHash{}(job_id) % slots_.size()];
  std::lock_guard lock(slot.mutex);
  auto it = slot.written.find(job_id);
  // With version 8 on disk, a late 7 stops here; an equal version is written again.
  if (it != slot.written.end() && it->second > version) return false;
  if (auto written = core::write_file_atomic(file, text, kFileMode); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Recorded only after success, so a failed version does not block its own retry or an older
  // copy.
  slot.written.insert_or_assign(job_id, version);
  return true;
}

}  // namespace ondrel::jobs
