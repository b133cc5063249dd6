/*
 * Resolves an executable to the npm package that holds it, reads the version there, and decides
 * from its first two numbers whether image references work. An unreadable layout or version ends
 * as none, which the last step treats as a release that keeps the references.
 */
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

}  // namespace

std::optional<std::string> installed_release(const fs::path& tool) {
  std::error_code ec;
  const fs::path script = fs::canonical(tool, ec);
  if (ec) return std::nullopt;
  // bundle/gemini.js of the package, or an executable at its top.
  fs::path dir = script.parent_path();
  // For pkg/bundle/gemini.js this looks in pkg/bundle, then in pkg. The first package.json that
  // can be read decides: one of another package gives none instead of a search further up.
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

std::optional<std::pair<int, int>> major_minor(std::string_view release) {
  int numbers[2] = {0, 0};
  for (int& number : numbers) {
    const auto [end, ec] = std::from_chars(release.data(), release.data() + release.size(), number);
    if (ec != std::errc() || end == release.data()) return std::nullopt;
    release.remove_prefix(static_cast<std::size_t>(end - release.data()));
    // Only the first number needs a dot after it. "0.72.0" gives 0, loses the dot, gives 72, and
    // the remaining ".0" is ignored.
    if (&number == &numbers[0]) {
      if (!release.starts_with('.')) return std::nullopt;
      release.remove_prefix(1);
    }
  }
  return std::pair{numbers[0], numbers[1]};
}

bool reads_image_references(std::string_view release) {
  const auto number = major_minor(release);
  // Pairs compare major first: 0.61 passes, while 0.62 and 1.0 do not.
  return !number || *number <= std::pair{kLastMajor, kLastMinor};
}

}  // namespace ondrel::cli::gemini
