#include "cli/codex/jsonl_output.h"

#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace ondrel::cli::codex {
namespace {

const std::string* text_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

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
    if (const std::string* thread = text_member(*event, "thread_id")) result.session_id = *thread;
    const std::string* piece = text_member(*event, "content");
    if (piece == nullptr) piece = text_member(*event, "message");
    if (piece != nullptr) {
      answer += *piece;
      collected = true;
    }
  }
  result.response = collected ? std::move(answer) : text;
  return result;
}

}  // namespace ondrel::cli::codex
