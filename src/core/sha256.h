#pragma once
// SHA-256 (FIPS 180-4), used to check downloaded archives against compiled-in digests.
// A Sha256 object hashes a stream of bytes; it is a plain value (copy to fork a state) and
// requires external synchronisation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel::core {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void update(std::string_view bytes);
  // The digest of everything given so far; the object is spent afterwards.
  Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(const Sha256::Digest& digest);

// The lower-case hex digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The lower-case hex digest of a file's contents, read in pieces. Error: the OS error text.
// Blocking; call it off the runtime's workers for big files.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace ondrel::core
