#pragma once
// Internal to the JSON reader and writer: finding the bytes of a string's text that stand for
// themselves, sixteen or eight at a time (a screenshot's text is megabytes of them).

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    int high = 0;
    while (at + 16 <= size) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      // A byte is a control character when its unsigned maximum with 0x1F is 0x1F.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
      const int stops = _mm_movemask_epi8(stop);
      const int highs = _mm_movemask_epi8(v);
      if (stops != 0) {
        const int first = __builtin_ctz(static_cast<unsigned>(stops));
        non_ascii |= (high | (highs & ((1 << first) - 1))) != 0;
        return at + static_cast<std::size_t>(first);
      }
      high |= highs;
      at += 16;
    }
    non_ascii |= high != 0;
  }
#endif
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
