#include "jobs/job_file.h"

#include "jobs/job_fields.h"

namespace ondrel::jobs {
namespace {

// Where the string whose text begins at `at` (after its opening quote) ends: its closing
// quote, the first one after an even number of backslashes; npos when the text ends first.
std::size_t closing_quote(std::string_view text, std::size_t at) {
  for (;; ++at) {
    at = text.find('"', at);
    if (at == std::string_view::npos) return at;
    std::size_t slashes = 0;
    while (text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
}

bool is_token_start(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

// Lays out a compact JSON text as a two-space dump one level in lays out its value: the same
// tokens, with line breaks and indentation where the pretty dump puts them. Strings are copied
// whole; outside them a compact dump holds no white space.
void append_pretty(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + text.size() / 4);
  std::size_t depth = 1;
  const auto new_line = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"': {
        std::size_t end = closing_quote(text, i + 1);
        if (end == std::string_view::npos) end = text.size() - 1;
        out.append(text.substr(i, end + 1 - i));
        i = end + 1;
        continue;
      }
      case '{':
      case '[':
        if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
          out += c;
          out += text[i + 1];
          i += 2;
          continue;
        }
        out += c;
        ++depth;
        new_line();
        break;
      case '}':
      case ']':
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default: {
        // A number or a literal: up to the next token.
        std::size_t stop = i + 1;
        while (stop < text.size() && !is_token_start(text[stop])) ++stop;
        out.append(text.substr(i, stop - i));
        i = stop;
        continue;
      }
    }
    ++i;
  }
}

using Refusal = std::unexpected<std::string>;

}  // namespace

std::string render_job_file(const JobRecord& record, std::string_view result_text) {
  // Top-level members one per line, each laid out one level in.
  std::string out = "{";
  bool first = true;
  for (const JobField& field : file_fields()) {
    const std::size_t before = out.size();
    out += first ? "\n  " : ",\n  ";
    out += '"';
    out += field.file_key;  // a plain name: nothing in it to escape
    out += "\": ";
    if (field.is_result()) {
      append_pretty(out, result_text);
    } else if (!field.append_file_text(record, out)) {
      out.resize(before);  // left out of the file
      continue;
    }
    first = false;
  }
  out += first ? "}" : "\n}";
  return out;
}

std::expected<Job, std::string> parse_job_file(std::string_view text) {
  auto parsed = core::parse_json_unique_keys(text);
  if (!parsed) return Refusal(parsed.error());
  json& doc = *parsed;
  if (!doc.is_object()) return Refusal(std::string("not an object"));

  Job job;
  for (const JobField& field : file_fields()) {
    auto it = doc.find(field.file_key);
    json* value = it == doc.end() ? nullptr : &*it;
    if (field.is_result()) {
      if (value != nullptr && !value->is_null()) job.result = std::move(*value);
    } else if (auto refused = field.read(job, value, field.file_key)) {
      return Refusal(std::move(*refused));
    }
  }
  return job;
}

bool is_safe_job_id(std::string_view job_id) {
  return !job_id.empty() && job_id != "." && job_id != ".." && job_id.find('/') == std::string_view::npos &&
         job_id.find('\0') == std::string_view::npos;
}

}  // namespace ondrel::jobs
