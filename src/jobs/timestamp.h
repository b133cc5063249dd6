#pragma once
// The times of the job record ("createdAt") as text: RFC 3339, written in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::jobs {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00", the fraction only
// when non-zero and with the fewest of 3, 6 or 9 digits that show it. Byte order of these
// texts is time order.
std::string format_rfc3339_utc(SystemTime t);
std::string now_rfc3339();

// Parses RFC 3339 with any offset ("Z" or "+HH:MM"/"-HH:MM", "T"/"t"/" " separator).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace ondrel::jobs
