#include "cli/sha256.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "core/fd.h"
#include "core/files.h"

namespace ondrel::cli {

namespace {

#define ONDREL_STRINGIFY_(x) #x
#define ONDREL_STRINGIFY(x) ONDREL_STRINGIFY_(x)

// libcrypto is loaded the first time a digest is taken, not with the agent: relocating it and
// running its set-up costs the agent about 1.4 MiB for as long as it runs, and only an install
// of Node.js ever needs it. The library is the one the agent was built against.
constexpr const char* kLibrary = "libcrypto.so." ONDREL_STRINGIFY(OPENSSL_VERSION_MAJOR);

struct Crypto {
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&EVP_DigestUpdate) digest_update = nullptr;
  decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
  std::string error;  // why it could not be loaded; empty when it was
};

template <typename F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// Loaded once, and kept for the life of the process.
const Crypto& crypto() {
  static const Crypto loaded = [] {
    Crypto c;
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      c.error = std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error");
      return c;
    }
    if (!resolve(library, "EVP_MD_CTX_new", c.md_ctx_new) || !resolve(library, "EVP_MD_CTX_free", c.md_ctx_free) ||
        !resolve(library, "EVP_sha256", c.sha256) || !resolve(library, "EVP_DigestInit_ex", c.digest_init) ||
        !resolve(library, "EVP_DigestUpdate", c.digest_update) ||
        !resolve(library, "EVP_DigestFinal_ex", c.digest_final)) {
      c.error = std::string(kLibrary) + " lacks the SHA-256 digest";
    }
    return c;
  }();
  return loaded;
}

}  // namespace

struct Sha256::Context {
  Context() : fns(crypto()) {
    if (!fns.error.empty()) throw std::runtime_error(fns.error);
    md = fns.md_ctx_new();
    if (md == nullptr || fns.digest_init(md, fns.sha256(), nullptr) != 1) {
      fns.md_ctx_free(md);
      throw std::bad_alloc();
    }
  }
  ~Context() { fns.md_ctx_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Crypto& fns;
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // Only an unusable context fails, and the constructor has ruled that out.
  (void)context_->fns.digest_update(context_->md, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  (void)context_->fns.digest_final(context_->md, out.data(), &length);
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
  if (const auto& error = crypto().error; !error.empty()) return std::unexpected(error);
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
