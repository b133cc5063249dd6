#include "jobs/job_file.h"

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

// Writes top-level members one per line; nested values are dumped with two-space indentation,
// one level in.
class FileWriter {
 public:
  FileWriter() { out_ = "{"; }

  void member(std::string_view key, const json& value) {
    out_ += first_ ? "\n  " : ",\n  ";
    first_ = false;
    out_ += core::dump(json(key));
    out_ += ": ";
    core::append_dump(out_, value, 2, 1);
  }

  // A compact JSON text laid out as member() lays out its value.
  void relaid_member(std::string_view key, std::string_view compact) {
    out_ += first_ ? "\n  " : ",\n  ";
    first_ = false;
    out_ += core::dump(json(key));
    out_ += ": ";
    append_pretty(compact);
  }

  void raw_member(std::string_view key, std::string_view value_text) {
    out_ += first_ ? "\n  " : ",\n  ";
    first_ = false;
    out_ += core::dump(json(key));
    out_ += ": ";
    out_ += value_text;
  }

  std::string finish() && {
    out_ += first_ ? "}" : "\n}";
    return std::move(out_);
  }

 private:
  // The layout of a two-space dump one level in, made from the compact dump's text: the same
  // tokens, with line breaks and indentation where the pretty dump puts them. Strings are
  // copied whole; outside them a compact dump holds no white space.
  void append_pretty(std::string_view text) {
    out_.reserve(out_.size() + text.size() + text.size() / 4);
    std::size_t depth = 1;
    const auto new_line = [&] {
      out_ += '\n';
      out_.append(depth * 2, ' ');
    };
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      switch (c) {
        case '"': {
          std::size_t end = closing_quote(text, i + 1);
          if (end == std::string_view::npos) end = text.size() - 1;
          out_.append(text.substr(i, end + 1 - i));
          i = end + 1;
          continue;
        }
        case '{':
        case '[':
          if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
            out_ += c;
            out_ += text[i + 1];
            i += 2;
            continue;
          }
          out_ += c;
          ++depth;
          new_line();
          break;
        case '}':
        case ']':
          --depth;
          new_line();
          out_ += c;
          break;
        case ',':
          out_ += ',';
          new_line();
          break;
        case ':':
          out_ += ": ";
          break;
        default: {
          // A number or a literal: up to the next token.
          std::size_t stop = i + 1;
          while (stop < text.size() && !is_token_start(text[stop])) ++stop;
          out_.append(text.substr(i, stop - i));
          i = stop;
          continue;
        }
      }
      ++i;
    }
  }

  std::string out_;
  bool first_ = true;
};

std::string json_string(std::string_view text) { return core::dump(json(text)); }

// The two small records in declaration order, laid out as members of the top-level object.
std::string error_text(const JobError& e) {
  return "{\n    \"type\": " + json_string(e.type) + ",\n    \"message\": " + json_string(e.message) + "\n  }";
}

std::string chat_text(const std::vector<ChatMessage>& history) {
  if (history.empty()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const auto& m : history) {
    out += first ? "\n    {" : ",\n    {";
    first = false;
    out += "\n      \"role\": " + json_string(m.role) + ",\n      \"content\": " + json_string(m.content) + "\n    }";
  }
  out += "\n  ]";
  return out;
}

using Refusal = std::unexpected<std::string>;

std::expected<std::string, std::string> required_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Refusal(std::string("missing member ") + key);
  if (!it->is_string()) return Refusal(std::string("member ") + key + " is not text");
  return it->get<std::string>();
}

// Missing or null: absent.
std::expected<std::optional<std::string>, std::string> optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Refusal(std::string("member ") + key + " is not text");
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::vector<ChatMessage>, std::string> read_chat(const json& obj) {
  std::vector<ChatMessage> history;
  auto it = obj.find("chat_history");
  if (it == obj.end()) return history;
  if (!it->is_array()) return Refusal(std::string("chat_history is not a list"));
  history.reserve(it->size());
  for (const auto& entry : *it) {
    if (!entry.is_object()) return Refusal(std::string("chat message is not an object"));
    auto role = required_text(entry, "role");
    if (!role) return Refusal(role.error());
    auto content = required_text(entry, "content");
    if (!content) return Refusal(content.error());
    history.push_back(ChatMessage{std::move(*role), std::move(*content)});
  }
  return history;
}

std::expected<std::optional<JobError>, std::string> read_error(const json& obj) {
  auto it = obj.find("error");
  if (it == obj.end() || it->is_null()) return std::optional<JobError>{};
  if (!it->is_object()) return Refusal(std::string("error is not an object"));
  auto type = required_text(*it, "type");
  if (!type) return Refusal(type.error());
  auto message = required_text(*it, "message");
  if (!message) return Refusal(message.error());
  return std::optional<JobError>(JobError{std::move(*type), std::move(*message)});
}

}  // namespace

namespace {

template <typename WriteResult>
std::string render_around(const Job& job, WriteResult&& write_result) {
  FileWriter w;
  w.raw_member("job_id", json_string(job.job_id));
  w.raw_member("project_id", json_string(job.project_id));
  w.raw_member("cli", json_string(job.cli));
  w.raw_member("status", json_string(job.status));
  write_result(w);
  w.raw_member("error", job.error ? error_text(*job.error) : "null");
  w.raw_member("chat_history", chat_text(job.chat_history));
  if (job.cli_session_id) w.raw_member("cli_session_id", json_string(*job.cli_session_id));
  w.raw_member("created_at", json_string(job.created_at));
  if (job.figma_file_key) w.raw_member("figma_file_key", json_string(*job.figma_file_key));
  if (job.figma_page_id) w.raw_member("figma_page_id", json_string(*job.figma_page_id));
  if (job.figma_page_name) w.raw_member("figma_page_name", json_string(*job.figma_page_name));
  if (job.cli_model) w.raw_member("cli_model", json_string(*job.cli_model));
  return std::move(w).finish();
}

}  // namespace

std::string render_job_file(const Job& job) {
  return render_around(job, [&](FileWriter& w) {
    if (job.result) {
      w.member("result", *job.result);
    } else {
      w.raw_member("result", "null");
    }
  });
}

std::string render_job_file(const Job& job, std::string_view result_text) {
  return render_around(job, [&](FileWriter& w) { w.relaid_member("result", result_text); });
}

std::expected<Job, std::string> parse_job_file(std::string_view text) {
  auto parsed = core::parse_json_unique_keys(text);
  if (!parsed) return Refusal(parsed.error());
  json& doc = *parsed;
  if (!doc.is_object()) return Refusal(std::string("not an object"));

  Job job;
  auto job_id = required_text(doc, "job_id");
  auto project_id = required_text(doc, "project_id");
  auto cli = required_text(doc, "cli");
  auto status = required_text(doc, "status");
  for (auto* r : {&job_id, &project_id, &cli, &status}) {
    if (!*r) return Refusal(r->error());
  }
  job.job_id = std::move(*job_id);
  job.project_id = std::move(*project_id);
  job.cli = std::move(*cli);
  job.status = std::move(*status);

  if (auto it = doc.find("result"); it != doc.end() && !it->is_null()) job.result = std::move(*it);

  auto error = read_error(doc);
  if (!error) return Refusal(error.error());
  job.error = std::move(*error);

  auto chat = read_chat(doc);
  if (!chat) return Refusal(chat.error());
  job.chat_history = std::move(*chat);

  struct OptionalMember {
    const char* key;
    std::optional<std::string>* field;
  };
  const OptionalMember optional_members[] = {
      {"cli_session_id", &job.cli_session_id}, {"figma_file_key", &job.figma_file_key},
      {"figma_page_id", &job.figma_page_id},   {"figma_page_name", &job.figma_page_name},
      {"cli_model", &job.cli_model},
  };
  for (const auto& m : optional_members) {
    auto value = optional_text(doc, m.key);
    if (!value) return Refusal(value.error());
    *m.field = std::move(*value);
  }

  if (auto it = doc.find("created_at"); it == doc.end()) {
    job.created_at = default_created_at();
  } else if (it->is_string()) {
    job.created_at = it->get<std::string>();
  } else {
    return Refusal(std::string("member created_at is not text"));
  }
  return job;
}

bool is_safe_job_id(std::string_view job_id) {
  return !job_id.empty() && job_id != "." && job_id != ".." && job_id.find('/') == std::string_view::npos &&
         job_id.find('\0') == std::string_view::npos;
}

}  // namespace ondrel::jobs
