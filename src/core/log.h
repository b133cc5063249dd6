#pragma once
// The process-wide logger. Until `open_log_file` succeeds, records are dropped (logging is
// off). Lines read "HH:MM:SS [LEVEL] message" with the UTC time of day; the file is appended
// to and never rotated. Safe for concurrent use.

#include <exception>
#include <filesystem>
#include <string_view>

namespace ondrel::core {

enum class LogLevel { Error, Warn, Info };

// Opens (creating the folder and the file if needed) `path` for appending. On failure, and
// when something else than a regular file is there (never waited on), logging stays off and
// false is returned.
bool open_log_file(const std::filesystem::path& path);

// Turns logging off again (tests).
void close_log_file();

void log(LogLevel level, std::string_view message);
inline void log_error(std::string_view m) { log(LogLevel::Error, m); }
inline void log_warn(std::string_view m) { log(LogLevel::Warn, m); }
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }

// Logs as an error the exception that ended a detached task, if one did: "<heading>: <what>",
// or `unknown` for one that is no std::exception. The completion of a co_spawn.
void log_escaped(std::exception_ptr escaped, std::string_view heading, std::string_view unknown);

// Writes `line` and a line feed to standard error in one write, so that notices from
// concurrent tasks never interleave within a line, and logs the same text at `level`: an
// agent started at login has no terminal, and its log then tells what standard error said.
void write_notice(std::string_view line, LogLevel level = LogLevel::Warn);

}  // namespace ondrel::core
