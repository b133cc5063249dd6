#pragma once
// File helpers. Writes are atomic (temporary file in the same folder, then rename) and
// serialised per path, so a reader or a crash never sees a half-written file.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::core {

// "No such file or directory (os error 2)": the OS description and the error number.
std::string os_error_text(int errnum);

// Creates `dir` and missing parents; new folders get `mode` at creation. An existing `dir`
// (the last component only) is set to `mode`. Error: the OS error text.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir, mode_t mode);

// Writes `bytes` to `path` atomically with the file mode `mode`. Error: the OS error text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode);

// The name of the file that the write_file_atomic temporary `name` was to become: its
// temporaries are "<file name>.tmp.<pid>.<count>" beside the file. None for any other name.
std::optional<std::string_view> write_temporary_target(std::string_view name);

// Removes from `dir` every regular file that is a write_file_atomic temporary of a file name
// `of` accepts: what writes cut short by the end of their process left behind. Only for a
// folder in which no other process may be writing. Returns the number removed; a folder that
// cannot be read removes nothing.
std::size_t remove_write_temporaries(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view file_name)>& of);

// Writes of the agent's files that failed are tried again until they land: at once after any
// later successful write_file_atomic (the disk has room again, or the folder is back) and on a
// timer while any is pending. `attempt` writes the newest bytes its owner has for `key` and
// returns true once nothing is left to write (it landed, a newer write did, or its owner is
// gone); false keeps it pending. It runs on the retry thread, never on the caller's, and
// logs what it has to say itself. A later call with the same key replaces the earlier.
void retry_write_later(std::string key, std::function<bool()> attempt);

// How often the pending writes are tried when nothing else brings them on.
inline constexpr std::chrono::milliseconds kWriteRetryInterval{60'000};
struct WriteRetryConfig {
  std::chrono::milliseconds interval = kWriteRetryInterval;
};
// For tests: the interval from now on (the process has one retry thread).
void configure_write_retry(const WriteRetryConfig& config);

// The number of writes still pending.
std::size_t pending_write_count();

// The error of read_file for a path that holds something else than a regular file.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// Reads a whole regular file. Anything else at the path (a FIFO, a device, a folder) is
// never waited on: the error is kNotRegularFile. Otherwise the error is the OS error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace ondrel::core
