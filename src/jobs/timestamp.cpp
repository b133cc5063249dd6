/*
 * Turns clock times into RFC 3339 text in UTC and reads such text back. Writing splits the time
 * since the epoch into whole seconds and a non-negative nanosecond part. Reading checks fixed
 * positions up to the seconds, then an optional fraction and a required offset, and gives no value
 * at the first mismatch.
 */
#include "jobs/timestamp.h"

#include <cstdio>
#include <ctime>

namespace ondrel::jobs {
namespace {

// On failure `out` keeps its old value. The bounds test comes first, so a position past the end is
// simply refused.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns_total / 1'000'000'000;
  long long ns = ns_total % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1.5 s splits into -1 and
  // -500,000,000 ns, which becomes -2 and 500,000,000.
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (ns != 0) {
    char frac[16];
    if (ns % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", ns / 1'000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", ns);
    }
    out += frac;
  }
  // '+' sorts below '.' and the digits, which keeps byte order equal to time order when fractions
  // differ in length.
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must precede the indexing of s[4] and later positions.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Second 60 is let through and carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max_day = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  std::size_t pos = 19;
  long long ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but add nothing, as `scale` has reached 0.
      if (scale > 0) {
        ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time minus offset is UTC: 12:00+02:00 gives 7200 here and ends as 10:00.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  sys_days days = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  auto t = SystemTime(duration_cast<system_clock::duration>(days.time_since_epoch())) + hours{h} + minutes{mi} +
           seconds{sec} - seconds{offset};
  return t + duration_cast<system_clock::duration>(nanoseconds{ns});
}

}  // namespace ondrel::jobs
