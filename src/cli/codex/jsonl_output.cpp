#include "cli/codex/jsonl_output.h"

#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace ondrel::cli::codex {
CLIResult parse_codex_jsonl_output(const std::string& text) {
  CLIResult result;
  std::string answer;
  bool collected = false;
  const std::string_view all(text);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t newline = all.find('\n', start);
    if (newline == std::string_view::npos) newline = all.size();
    const std::string_view line = core::trim_unicode_whitespace(all.substr(start, newline - start));
    start = newline + 1;
    if (line.empty()) continue;
    auto event = core::parse_json(line);
    if (!event) continue;
    if (const std::string* thread = core::text_member(*event, "thread_id")) result.session_id = *thread;
    const std::string* piece = core::text_member(*event, "content");
    if (piece == nullptr) piece = core::text_member(*event, "message");
    if (piece != nullptr) {
      answer += *piece;
      collected = true;
    }
  }
  result.response = collected ? std::move(answer) : text;
  return result;
}

}  // namespace ondrel::cli::codex
