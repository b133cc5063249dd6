#pragma once
// Internal to the JSON reader and writer: finding the bytes of a string's text that stand for
// themselves, eight at a time (a screenshot's text is megabytes of them).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondrel::core::detail {

// The end of the run at `at` of bytes that a JSON string holds as they are: the first '"',
// '\\' or control character (below 0x20), or `size`. `non_ascii` is set when the run holds a
// byte of 0x80 or above.
inline std::size_t plain_run_end(const char* data, std::size_t at, std::size_t size, bool& non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Whether any byte of `word` is below `n` (n <= 128).
  const auto has_byte_below = [](std::uint64_t word, std::uint64_t n) { return ((word - kOnes * n) & ~word & kHighBits) != 0; };
  const auto has_byte = [&](std::uint64_t word, unsigned char c) { return has_byte_below(word ^ (kOnes * c), 1); };
  std::uint64_t seen = 0;
  while (at + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + at, sizeof word);
    if (has_byte_below(word, 0x20) || has_byte(word, '"') || has_byte(word, '\\')) break;
    seen |= word;
    at += 8;
  }
  non_ascii |= (seen & kHighBits) != 0;
  while (at < size) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    non_ascii |= c >= 0x80;
    ++at;
  }
  return at;
}

}  // namespace ondrel::core::detail
