/*
 * Turns a failed tool run into text: for display, for debugging, and as one warning line in the
 * log. The log line is built from the error's display text and, when `traced` attached one, the
 * run's exit and the tail of its standard error. Both pieces of tool text go through mask_secrets,
 * which scans left to right and replaces what looks like a key or token with "***". The scan works
 * on bytes and on ASCII letters only, so other characters are copied as they are.
 */
#include "cli/error.h"

#include <cerrno>
#include <cstdio>

#include "core/log.h"
#include "core/text.h"

namespace ondrel::cli {
namespace {

// The characters a token may consist of, base64 in both its alphabets included; a space, quote,
// comma or colon ends it.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be given in lower case, as only `text` is lowered. `at` must not lie past the end of
// `text`, or the subtraction wraps around.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The end of the token that starts at `at` (at itself when none does).
std::size_t token_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_token_char(text[at])) ++at;
  return at;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  // Prefixes of the keys and tokens the three tools' services hand out.
  static constexpr std::string_view kPrefixes[] = {"sk-", "aiza", "ya29.", "ghp_", "xoxb-"};
  // Words after which a value is a secret: "key=…", "token: …", "Bearer …".
  static constexpr std::string_view kNames[] = {"bearer", "api_key", "api-key", "apikey", "key", "token", "secret",
                                                "password", "authorization"};
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // An underscore is not a word character, so "token" is still found in "access_token=abcdefgh",
    // giving "access_token=***". The "sk-" inside "risk-" follows a letter and is passed over.
    const bool word_start = at == 0 || !is_word_char(text[at - 1]);
    bool masked = false;
    if (word_start) {
      for (const auto prefix : kPrefixes) {
        if (!starts_with_nocase(text, at, prefix)) continue;
        const std::size_t end = token_end(text, at + prefix.size());
        // The prefix is hidden along with the rest, but only when at least eight token characters
        // follow it: "sk-abcdefgh" becomes "***", while "sk-abc" stays.
        if (end - at - prefix.size() >= 8) {
          out += "***";
          at = end;
          masked = true;
        }
        break;
      }
    }
    if (!masked && word_start) {
      for (const auto name : kNames) {
        if (!starts_with_nocase(text, at, name)) continue;
        std::size_t value = at + name.size();
        if (value < text.size() && is_word_char(text[value])) continue;  // part of a longer word
        // The separator: "=", ":", spaces, quotes, in any mix.
        std::size_t after = value;
        while (after < text.size() && (text[after] == '=' || text[after] == ':' || text[after] == ' ' ||
                                       text[after] == '"' || text[after] == '\'')) {
          ++after;
        }
        const std::size_t end = token_end(text, after);
        // Needs a separator and a value of eight characters or more. In "Authorization: Bearer
        // abcdefgh" the value after the first name is "Bearer", only six long, so nothing is
        // masked yet; the scan moves on byte by byte and then masks at "Bearer" itself, leaving
        // "Authorization: Bearer ***".
        if (after > value && end - after >= 8) {
          out.append(text.substr(at, after - at));
          out += "***";
          at = end;
          masked = true;
        }
        break;
      }
    }
    if (!masked) out += text[at++];
  }
  return out;
}

CLIError CLIError::traced(std::string exit, std::string_view stderr_text) && {
  // Keeps the end of the output when it is too long. This counts bytes, so the first character
  // kept may be cut in two.
  if (stderr_text.size() > kLoggedStderrBytes) stderr_text = stderr_text.substr(stderr_text.size() - kLoggedStderrBytes);
  trace = RunTrace{std::move(exit), std::string(stderr_text)};
  return std::move(*this);
}

void log_failed_run(std::string_view tool, std::string_view operation, const CLIError& error,
                    std::chrono::steady_clock::duration took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration_cast<std::chrono::duration<double>>(took).count());
  std::string line = "[cli] ";
  line += tool;
  line += ' ';
  line += operation;
  line += " failed after ";
  line += seconds;
  line += " s: ";
  // The error's text may be all of a long standard error: its start here, the tail below.
  const std::string display = core::utf8_lossy(error.display());
  const std::string_view shown = core::first_scalars(display, 200);
  line += core::escape_controls(mask_secrets(shown));
  if (shown.size() < display.size()) line += "…";
  if (error.trace) {
    line += "; ";
    line += error.trace->exit;
    line += "; stderr: ";
    // Cut on a character's boundary: the tail may begin inside one.
    line += core::escape_controls(mask_secrets(core::utf8_lossy(error.trace->stderr_tail)));
  } else {
    line += "; no run of the tool left a trace";
  }
  core::log_warn(line);
}
std::string CLIError::display() const {
  switch (kind) {
    case Kind::NotInstalled: return "CLI not installed: " + text;
    case Kind::Timeout: return "Timeout after " + std::to_string(limit.count()) + "ms";
    case Kind::ExecutionFailed: return "CLI execution failed: " + text;
  }
  // Reached only when `kind` holds none of the values above; without a default label, a compiler
  // can warn when a new kind is not handled.
  return text;
}

std::string CLIError::debug() const {
  switch (kind) {
    case Kind::NotInstalled: return "NotInstalled(" + core::debug_quoted(text) + ")";
    case Kind::Timeout: return "Timeout(" + std::to_string(limit.count()) + ")";
    case Kind::ExecutionFailed: return "ExecutionFailed(" + core::debug_quoted(text) + ")";
  }
  return text;
}

bool is_resource_shortage(std::string_view os_error_text) {
  for (const int code : {EMFILE, ENFILE, EAGAIN, ENOMEM}) {
    // Comparing from the opening parenthesis keeps numbers apart: with EAGAIN as 11 on Linux, "(os
    // error 111)" does not match. The code must close the text, so anything appended after it
    // hides the shortage.
    if (os_error_text.ends_with("(os error " + std::to_string(code) + ")")) return true;
  }
  return false;
}

}  // namespace ondrel::cli
