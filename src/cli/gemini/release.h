#pragma once
// Which release of Gemini CLI an executable is, and how that release takes screenshots.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ondrel::cli::gemini {

// The "version" of the npm package "@google/gemini-cli" that holds `tool` (links followed:
// npm's launcher is the package's bundle/gemini.js, whose package.json is one folder up).
// None when the executable is not laid out so.
std::optional<std::string> installed_release(const std::filesystem::path& tool);

// The major and minor numbers of a release ("0.72.0" gives 0 and 72); none when it does not
// begin so.
std::optional<std::pair<int, int>> major_minor(std::string_view release);

// Whether a release reads the images named by "@" references as images. Releases up to 0.61
// do; later ones match each file against its path relative to the working folder, which an
// absolute reference never is, and skip every image, so those get them as image blocks of
// the Agent Client Protocol (acp_turn.h). A release that cannot be told keeps the references.
bool reads_image_references(std::string_view release);

}  // namespace ondrel::cli::gemini
