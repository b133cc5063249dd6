/*
 * Binds members of a job record to the code that writes and reads them. A codec chosen by the
 * member's C++ type supplies three functions, and a constant table pairs them with the keys and
 * the places where each member is shown. Writers walk the table and append to a caller's string;
 * the readers in job_file.cpp walk it to fill a fresh record, moving text out of the parsed tree.
 * The route orders are computed from the same table at compile time, so nothing is built or locked
 * at run time.
 */
#include "jobs/job_fields.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace ondrel::jobs {
namespace {

using Refusal = std::optional<std::string>;

// Goes through a JSON string value so that the quotes and escapes come from the dump.
void append_text(std::string& out, std::string_view text) { core::append_dump(out, json(text)); }

Refusal not_text(std::string_view key) { return "member " + std::string(key) + " is not text"; }

// Moves the text member `key` of the object `from` into `to`.
Refusal take_required_text(json& from, std::string_view key, std::string& to) {
  // The text is moved, not copied, so the source object no longer holds it afterwards and a member
  // can be taken only once.
  auto it = from.find(key);
  if (it == from.end()) return "missing member " + std::string(key);
  if (!it->is_string()) return not_text(key);
  to = std::move(it->get_ref<std::string&>());
  return std::nullopt;
}

// How a member of each type is written and read. A member whose value the file may lack
// reads as its empty form; one it must have is refused when missing.
template <typename T>
struct Codec;

// Chosen per row at compile time. Only the plain text codec looks at it; the others have an empty
// form to fall back on.
enum class WhenMissing { refuse, now };

template <>
struct Codec<std::string> {
  static bool file(const std::string& v, std::string& out) {
    append_text(out, v);
    return true;
  }
  static void api(const std::string& v, std::string& out) { append_text(out, v); }
  template <WhenMissing missing>
  static Refusal read(std::string& v, json* value, std::string_view key) {
    if (value == nullptr) {
      // Only a missing member gets the default: a null value is still a value, and is refused
      // below as not text.
      if constexpr (missing == WhenMissing::now) {
        v = default_created_at();
        return std::nullopt;
      }
      return "missing member " + std::string(key);
    }
    if (!value->is_string()) return not_text(key);
    v = std::move(value->get_ref<std::string&>());
    return std::nullopt;
  }
};

// Left out of the file when absent; null in the routes; missing or null in a file: absent.
template <>
struct Codec<std::optional<std::string>> {
  // False means nothing was appended; render_job_file then cuts off the key it had already
  // written.
  static bool file(const std::optional<std::string>& v, std::string& out) {
    if (v) append_text(out, *v);
    return v.has_value();
  }
  static void api(const std::optional<std::string>& v, std::string& out) {
    if (v) {
      append_text(out, *v);
    } else {
      out += "null";
    }
  }
  template <WhenMissing>
  static Refusal read(std::optional<std::string>& v, json* value, std::string_view key) {
    // Leaves `v` as it was, so absence reads as empty only because the record being filled is
    // fresh.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) return not_text(key);
    v = std::move(value->get_ref<std::string&>());
    return std::nullopt;
  }
};

// In declaration order in the file, one level in; sorted keys in the routes.
template <>
struct Codec<std::optional<JobError>> {
  static bool file(const std::optional<JobError>& v, std::string& out) {
    if (!v) {
      // Unlike an absent optional text, an absent error keeps its place in the file as null, hence
      // the true.
      out += "null";
      return true;
    }
    // The indentation is fixed for a top-level member: its key sits at two spaces, so the inner
    // keys take four and the closing brace two.
    out += "{\n    \"type\": ";
    append_text(out, v->type);
    out += ",\n    \"message\": ";
    append_text(out, v->message);
    out += "\n  }";
    return true;
  }
  static void api(const std::optional<JobError>& v, std::string& out) {
    if (v) {
      core::append_dump(out, json(*v));
    } else {
      out += "null";
    }
  }
  template <WhenMissing>
  static Refusal read(std::optional<JobError>& v, json* value, std::string_view) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_object()) return "error is not an object";
    // Filled aside and moved in last, so a refusal at the second member does not leave a half-read
    // error in the record.
    JobError error;
    if (auto refused = take_required_text(*value, "type", error.type)) return refused;
    if (auto refused = take_required_text(*value, "message", error.message)) return refused;
    v = std::move(error);
    return std::nullopt;
  }
};

template <>
struct Codec<std::vector<ChatMessage>> {
  static bool file(const std::vector<ChatMessage>& history, std::string& out) {
    // An empty list stays on one line, as a pretty dump has it; the loop's layout would put a line
    // break between the brackets.
    if (history.empty()) {
      out += "[]";
      return true;
    }
    out += '[';
    bool first = true;
    for (const auto& m : history) {
      // The comma goes before every message but the first, so none trails. Braces sit at four
      // spaces and the members at six.
      out += first ? "\n    {" : ",\n    {";
      first = false;
      out += "\n      \"role\": ";
      append_text(out, m.role);
      out += ",\n      \"content\": ";
      append_text(out, m.content);
      out += "\n    }";
    }
    out += "\n  ]";
    return true;
  }
  static void api(const std::vector<ChatMessage>& history, std::string& out) { core::append_dump(out, json(history)); }
  template <WhenMissing>
  static Refusal read(std::vector<ChatMessage>& history, json* value, std::string_view) {
    // Only a missing list reads as empty; null falls through to the next check and is refused.
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) return "chat_history is not a list";
    history.reserve(value->size());
    for (auto& entry : *value) {
      if (!entry.is_object()) return "chat message is not an object";
      ChatMessage message;
      // A refusal here leaves the earlier messages in `history`; the readers give up the whole
      // record then, so they are not seen.
      if (auto refused = take_required_text(entry, "role", message.role)) return refused;
      if (auto refused = take_required_text(entry, "content", message.content)) return refused;
      history.push_back(std::move(message));
    }
    return std::nullopt;
  }
};

// Bits to be combined: view | list is 3, and a row with none is kept in the file only.
enum Shown { none = 0, view = 1, list = 2 };

// The member pointer is a template argument, so the lambdas capture nothing and can convert to the
// plain function pointers of JobField. The member's type picks the codec, so a member of a new
// type needs a Codec specialisation before its row compiles.
template <auto member, WhenMissing missing = WhenMissing::refuse>
constexpr JobField row(std::string_view file_key, std::string_view api_key, int shown) {
  using Member = std::remove_cvref_t<decltype(std::declval<JobRecord&>().*member)>;
  using C = Codec<Member>;
  return JobField{
      file_key,
      api_key,
      (shown & view) != 0,
      (shown & list) != 0,
      [](const JobRecord& r, std::string& out) { return C::file(r.*member, out); },
      [](const JobRecord& r, std::string& out) { C::api(r.*member, out); },
      [](JobRecord& r, json* value, std::string_view key) { return C::template read<missing>(r.*member, value, key); },
  };
}

// Leaves the three function pointers null, which is what is_result() tests; callers must check
// that before calling any of them.
constexpr JobField result_row(std::string_view file_key, std::string_view api_key, int shown) {
  return JobField{file_key, api_key, (shown & view) != 0, (shown & list) != 0};
}

// The job record, a row a member, in the order of the job file.
constexpr JobField kFields[] = {
    row<&JobRecord::job_id>("job_id", "jobId", view | list),
    row<&JobRecord::project_id>("project_id", "", none),
    row<&JobRecord::cli>("cli", "cli", view | list),
    row<&JobRecord::status>("status", "status", view | list),
    result_row("result", "result", view | list),
    row<&JobRecord::error>("error", "error", view),
    row<&JobRecord::chat_history>("chat_history", "chatHistory", view),
    row<&JobRecord::cli_session_id>("cli_session_id", "", none),
    row<&JobRecord::created_at, WhenMissing::now>("created_at", "createdAt", view | list),
    row<&JobRecord::figma_file_key>("figma_file_key", "figmaFileKey", list),
    row<&JobRecord::figma_page_id>("figma_page_id", "figmaPageId", view | list),
    row<&JobRecord::figma_page_name>("figma_page_name", "figmaPageName", view | list),
    row<&JobRecord::cli_model>("cli_model", "cliModel", view | list),
};

// Counted separately because the array in sorted_rows needs its size as a constant: 10 rows for
// the view and 9 for the list item.
template <bool JobField::*shown>
constexpr std::size_t count_shown() {
  return static_cast<std::size_t>(std::count_if(std::begin(kFields), std::end(kFields),
                                                [](const JobField& f) { return f.*shown; }));
}

// The rows that a route shows, sorted by their keys.
template <bool JobField::*shown>
constexpr auto sorted_rows() {
  std::array<const JobField*, count_shown<shown>()> rows{};
  std::size_t n = 0;
  for (const JobField& f : kFields) {
    if (f.*shown) rows[n++] = &f;
  }
  // A key sorts before its own extensions, so "cli" comes before "cliModel", and "createdAt" after
  // both. File order plays no part here.
  std::sort(rows.begin(), rows.end(), [](const JobField* a, const JobField* b) { return a->api_key < b->api_key; });
  return rows;
}

constexpr auto kViewRows = sorted_rows<&JobField::in_view>();
constexpr auto kListRows = sorted_rows<&JobField::in_list>();

// Checked at compile time, so a result row that is dropped, doubled or hidden from either route
// stops the build.
constexpr bool has_result_row(std::span<const JobField* const> rows) {
  return std::count_if(rows.begin(), rows.end(), [](const JobField* f) { return f->is_result(); }) == 1;
}
static_assert(has_result_row(kViewRows) && has_result_row(kListRows), "each route shows the result once");

}  // namespace

std::span<const JobField> file_fields() { return kFields; }
std::span<const JobField* const> view_fields() { return kViewRows; }
std::span<const JobField* const> list_fields() { return kListRows; }

}  // namespace ondrel::jobs
