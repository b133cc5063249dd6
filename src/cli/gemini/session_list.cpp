/*
 * Runs the tool's session listing and picks an id out of its text. The output is first made valid
 * UTF-8, then split into lines that are searched from the bottom up, each word being trimmed of
 * punctuation and tested for the shape of an id. The character helpers work on byte offsets and
 * rely on that valid text.
 */
#include "cli/gemini/session_list.h"

#include <algorithm>
#include <vector>

#include <unicode/utf8.h>

#include "cli/common/discovery.h"
#include "core/text.h"
#include "process/process.h"

namespace ondrel::cli::gemini {
namespace asio = boost::asio;
namespace {

// One decoded character of valid UTF-8 text: its code point and its end offset.
struct Scalar {
  UChar32 code;
  std::size_t end;
};

// The offset must lie inside the text and at the start of a character; U8_NEXT moves i past the
// character, which gives its end.
Scalar scalar_at(std::string_view text, std::size_t offset) {
  int32_t i = static_cast<int32_t>(offset);
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(i)};
}

// Needs an end above 0. Bytes of the form 10xxxxxx continue a character, so it steps back over
// them: for a two-byte character ending at 2 it goes from 1 to 0.
std::size_t scalar_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

bool is_white_space(UChar32 c) { return core::is_unicode_white_space(c); }

// Alphabetic, or a number of the categories Nd, Nl, No.
bool is_alphanumeric(UChar32 c) { return core::is_unicode_alphanumeric(c); }

bool kept_at_edge(UChar32 c) { return c == '-' || is_alphanumeric(c); }

// "[ab-12]," becomes "ab-12". Punctuation between kept characters stays, and a word of punctuation
// alone becomes empty.
std::string_view trim_word(std::string_view word) {
  std::size_t start = 0;
  while (start < word.size()) {
    const Scalar s = scalar_at(word, start);
    if (kept_at_edge(s.code)) break;
    start = s.end;
  }
  std::size_t end = word.size();
  // With end above start there is at least one character left, as scalar_start_before requires.
  while (end > start) {
    const std::size_t before = scalar_start_before(word, end);
    if (kept_at_edge(scalar_at(word, before).code)) break;
    end = before;
  }
  return word.substr(start, end - start);
}

bool looks_like_session_id(std::string_view word) {
  // Four hyphens make five parts. A usual UUID has 32 digits and 4 hyphens, 36 bytes, and so
  // passes; the digits themselves are not checked.
  return word.size() >= 32 && std::count(word.begin(), word.end(), '-') == 4;
}

std::optional<std::string> session_id_in_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    // Skip white space, then take the word up to the next white space.
    const Scalar first = scalar_at(line, i);
    if (is_white_space(first.code)) {
      i = first.end;
      continue;
    }
    std::size_t end = first.end;
    while (end < line.size()) {
      const Scalar s = scalar_at(line, end);
      if (is_white_space(s.code)) break;
      end = s.end;
    }
    const std::string_view word = trim_word(line.substr(i, end - i));
    // Copied, because the word is only a view into the listing, which the caller may drop.
    if (looks_like_session_id(word)) return std::string(word);
    // The word has at least one character, so the position advances on each pass and the loop
    // ends.
    i = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_session_id(std::string_view listing) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = listing.find('\n', start);
    // The last line has no line break, so it runs to the end of the text. A listing that ends in a
    // break adds an empty line, which holds no words and does no harm.
    std::string_view line = listing.substr(start, newline == std::string_view::npos ? newline : newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto id = session_id_in_line(*it)) return id;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> get_latest_session_uuid(std::filesystem::path tool,
                                                                    std::chrono::milliseconds limit) {
  process::ProcessOptions options;
  options.program = tool.string();
  options.args = {"--list-sessions"};
  options.path_env = common::build_full_path();
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = false;  // a slow listing finishes by itself
  auto output = co_await process::run_process(std::move(options), limit);
  // Output of a failed listing is not searched, even if it holds something shaped like an id.
  if (!output || !output->status.success()) co_return std::nullopt;
  co_return find_session_id(core::utf8_lossy(output->stdout_bytes));
}

}  // namespace ondrel::cli::gemini

