/*
 * Turns bytes into padded base64 text and back, three bytes to four symbols. Both directions run a
 * loop over whole groups, then treat the last group apart. The decoder looks symbols up in a table
 * built at compile time from the encoder's alphabet, so the two can't disagree. Its checks run in
 * a fixed order, which decides which error a text with several faults gets.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace ondrel::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

// "=" keeps kInvalid too, so padding ahead of the last quad fails as an invalid symbol.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

// The byte is shown as its number: a space gives "Invalid symbol 32".
std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t full = bytes.size() / 3 * 3;
  // Rounds up to whole quads: 4 bytes give 8 characters, of which the last two stay "=".
  std::string out((bytes.size() + 2) / 3 * 4, kPad);
  char* o = out.data();
  for (std::size_t i = 0; i < full; i += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - full;
  if (rest > 0) {  // the padding is already in place
    // The second byte is read only when there is one; with a single byte left it would lie past
    // the input.
    const std::uint32_t n = (std::uint32_t{in[full]} << 16) | (rest == 2 ? std::uint32_t{in[full + 1]} << 8 : 0);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Follows the usual strict decoder order: a stray last byte first, then every complete
// quad but the last, then the final (possibly padded) quad.
std::expected<std::string, std::string> base64_decode_strict(std::string_view in) {
  const std::size_t len = in.size();
  const std::size_t rem = len % 4;
  if (rem == 1) {
    unsigned char last = static_cast<unsigned char>(in[len - 1]);
    if (last != kPad && kTable[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  // The last quad is held back since only it may have padding: 8 characters give a body of 4, and
  // so do 6, leaving 2.
  std::size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;

  // Written in place: screenshots are megabytes, and a check per byte appended shows.
  std::string out;
  out.reserve(len / 4 * 3 + 3);  // room for the last quad too
  out.resize(body / 4 * 3);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  for (std::size_t i = 0; i < body; i += 4, o += 3) {
    const std::uint8_t a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]], d = kTable[src[i + 3]];
    if (((a | b | c | d) & 0xc0) != 0) {  // kInvalid has the bits no sextet has
      for (std::size_t k = 0; k < 4; ++k) {
        if (kTable[src[i + k]] == kInvalid) return std::unexpected(invalid_symbol(i + k, src[i + k]));
      }
    }
    const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
  }

  std::size_t morsels_count = 0, pad_count = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; body + k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(in[body + k]);
    if (c == kPad) {
      // A byte needs at least two symbols, so "=" can't be first or second: "A===" fails at offset
      // 1.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, c));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // Data after padding blames the first "=", not the symbol that follows: "AA=A" reports offset
    // 2.
    if (pad_count > 0) return std::unexpected(invalid_symbol(body + first_pad, static_cast<unsigned char>(kPad)));
    last_symbol = c;
    std::uint8_t v = kTable[c];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, c));
    morsels[morsels_count++] = v;
  }
  // Reached with a single valid symbol left over: 5 characters give "Invalid input length: 5".
  // Empty input passes and decodes to nothing.
  if (len > 0 && morsels_count < 2) {
    return std::unexpected("Invalid input length: " + std::to_string(body + morsels_count));
  }
  if ((pad_count + morsels_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  if (morsels_count == 0) return out;

  const std::size_t tail_bytes = morsels_count * 6 / 8;
  std::uint32_t n = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                    (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
  // Covers the bits below the decoded bytes. "QQ==" gives n = 0x41000000 and mask 0x00ffffff,
  // hence "A"; "QR==" gives 0x41100000, whose leftover bit is refused as symbol 82, offset 1.
  std::uint32_t mask = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
  if ((n & mask) != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + morsels_count - 1) + ".");
  }
  for (std::size_t b = 0; b < tail_bytes; ++b) out += static_cast<char>((n >> (24 - 8 * b)) & 0xff);
  return out;
}

}  // namespace ondrel::core
