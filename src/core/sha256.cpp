#include "core/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "core/fd.h"
#include "core/files.h"
#include "core/system_library.h"

namespace ondrel::core {
namespace {

// libcrypto is opened on the first digest, not linked: only a Node.js download is checked, and
// linked it would be some 1.4 MiB of the idle agent's resident memory. These are OpenSSL's own
// functions, from the major version whose headers we are built with.
struct Crypto {
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
};

Crypto open_crypto() {
  void* library = open_system_library("libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR));
  Crypto c{};
  find_function(library, "EVP_MD_CTX_new", c.md_ctx_new);
  find_function(library, "EVP_MD_CTX_free", c.md_ctx_free);
  find_function(library, "EVP_sha256", c.sha256);
  find_function(library, "EVP_DigestInit_ex", c.digest_init);
  find_function(library, "EVP_DigestUpdate", c.digest_update);
  find_function(library, "EVP_DigestFinal_ex", c.digest_final);
  return c;
}

// A failed opening throws and is tried again on the next call.
const Crypto& crypto() {
  static const Crypto opened = open_crypto();
  return opened;
}

}  // namespace

struct Sha256::Context {
  Context() : api(crypto()), md(api.md_ctx_new()) {
    if (md == nullptr || api.digest_init(md, api.sha256(), nullptr) != 1) {
      api.md_ctx_free(md);
      throw std::bad_alloc();
    }
  }
  ~Context() { api.md_ctx_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Crypto& api;
  EVP_MD_CTX* md;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // Only an unusable context fails, and the constructor has ruled that out.
  (void)context_->api.digest_update(context_->md, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  (void)context_->api.digest_final(context_->md, out.data(), &length);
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  std::optional<Sha256> started;
  try {
    started.emplace();
  } catch (const std::runtime_error& e) {
    return std::unexpected(e.what());
  }
  Sha256& h = *started;
  std::vector<char> chunk(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    h.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return to_hex(h.finish());
}

}  // namespace ondrel::core
