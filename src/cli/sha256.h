#pragma once
// SHA-256, used to check the downloaded Node.js archive against its compiled-in digest. The
// digest is OpenSSL's (EVP); only this file's implementation sees OpenSSL. A Sha256 object
// hashes a stream of bytes; it is move-only and requires external synchronisation.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ondrel::cli {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Throws std::bad_alloc when it cannot set up a digest, std::runtime_error when libcrypto
  // cannot be loaded.
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given so far; the object is spent afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(const Sha256::Digest& digest);

// The lower-case hex digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The lower-case hex digest of a file's contents, read in pieces. Error: the OS error text.
// Blocking; call it off the runtime's workers for big files.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace ondrel::cli
