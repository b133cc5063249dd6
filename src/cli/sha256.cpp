#include "cli/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "core/fd.h"
#include "core/files.h"

namespace ondrel::cli {

struct Sha256::Context {
  Context() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(md);
      throw std::bad_alloc();
    }
  }
  ~Context() { EVP_MD_CTX_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  EVP_MD_CTX* md;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // Only an unusable context fails, and the constructor has ruled that out.
  (void)EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  (void)EVP_DigestFinal_ex(context_->md, out.data(), &length);
  return out;
}

std::string to_hex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return to_hex(h.finish());
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(core::os_error_text(errno));
  Sha256 h;
  std::vector<char> chunk(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_error_text(errno));
    }
    if (got == 0) break;
    h.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return to_hex(h.finish());
}

}  // namespace ondrel::cli
