/*
 * Each NUL byte grows into the three bytes of U+FFFD, by one copying loop that both overloads and
 * the pass over a child's options share.
 */
#include "cli/common/tool_input.h"

namespace ondrel::cli::common {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
}  // namespace

std::string tool_text(std::string text) {
  std::size_t at = text.find('\0');
  if (at == std::string::npos) return text;
  std::string out;
  // Every replacement adds two bytes, so this has room for eight; with more the string simply
  // grows.
  out.reserve(text.size() + 2 * 8);
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find('\0', from)) {
    out.append(text, from, at - from);
    out.append(kReplacement);
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string_view tool_text(std::string_view text, std::string& storage) {
  if (text.find('\0') == std::string_view::npos) return text;
  // The view returned below points into `storage`, so it is good only until that string changes or
  // dies.
  storage = tool_text(std::string(text));
  return storage;
}

void prepare_tool_input(process::ProcessOptions& options) {
  for (auto& arg : options.args) arg = tool_text(std::move(arg));
  options.stdin_data = tool_text(std::move(options.stdin_data));
}

}  // namespace ondrel::cli::common
