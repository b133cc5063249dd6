#include "cli/gemini/release.h"

#include <charconv>
#include <system_error>

#include "core/files.h"
#include "core/json.h"

namespace ondrel::cli::gemini {
namespace fs = std::filesystem;
namespace {

// The last release whose "@" references bring images along.
constexpr int kLastMajor = 0, kLastMinor = 61;

std::optional<int> leading_number(std::string_view& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<std::string> installed_release(const fs::path& tool) {
  std::error_code ec;
  const fs::path script = fs::canonical(tool, ec);
  if (ec) return std::nullopt;
  // bundle/gemini.js of the package, or an executable at its top.
  fs::path dir = script.parent_path();
  for (int level = 0; level < 2; ++level, dir = dir.parent_path()) {
    auto text = core::read_file(dir / "package.json");
    if (text) {
      auto package = core::parse_json(*text);
      if (!package) return std::nullopt;
      const std::string* name = core::text_member(*package, "name");
      const std::string* version = core::text_member(*package, "version");
      if (name == nullptr || *name != "@google/gemini-cli" || version == nullptr) return std::nullopt;
      return *version;
    }
  }
  return std::nullopt;
}

bool reads_image_references(std::string_view release) {
  std::string_view rest = release;
  const auto major = leading_number(rest);
  if (!major || !rest.starts_with('.')) return true;
  rest.remove_prefix(1);
  const auto minor = leading_number(rest);
  if (!minor) return true;
  return *major < kLastMajor || (*major == kLastMajor && *minor <= kLastMinor);
}

}  // namespace ondrel::cli::gemini
