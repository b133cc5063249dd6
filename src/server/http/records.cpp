/*
 * Fills typed records from JSON bodies and from the URL query, and writes string-only replies. The
 * templates in the header turn a record into a span of slots, so one non-template reader serves
 * every body record. Inside it a refusal travels as an exception, which read_object turns into an
 * error text.
 */
#include "server/http/records.h"

#include <vector>

#include "core/json.h"
#include "server/http/form_urlencoded.h"
#include "server/http/record_reader.h"

namespace ondrel::server::detail {
namespace {

// Reads the member's value into its slot: null leaves an optional member absent.
void read_value(RecordReader& reader, const FieldSlot& slot) {
  // At the end of the text c is empty and matches no case, so fail_invalid_type reports the EOF.
  auto c = reader.peek_after_whitespace();
  // A required string does not take this way out: its null falls through and is refused as "a
  // string".
  if (slot.text == nullptr && c == 'n') {
    reader.parse_null();
    return;
  }
  if (slot.maybe_flag != nullptr) {
    if (c == 't' || c == 'f') {
      *slot.maybe_flag = reader.parse_bool();
      return;
    }
    reader.fail_invalid_type("a boolean");
  }
  if (c != '"') reader.fail_invalid_type("a string");
  if (slot.text != nullptr) {
    *slot.text = reader.parse_string();
  } else {
    *slot.maybe_text = reader.parse_string();
  }
}

// Throws core::JsonReader::Failure.
void read_members(std::string_view body, std::string_view record_name, std::span<const FieldSlot> slots) {
  RecordReader reader(body);
  // One flag per slot, used both to refuse repeats and to find missing members.
  std::vector<bool> seen(slots.size());
  auto c = reader.peek_after_whitespace();
  if (!c) reader.fail_at_next("EOF while parsing a value");
  if (*c != '{') reader.fail_invalid_type("struct " + std::string(record_name));
  reader.enter_container();
  reader.advance();
  bool first = true;
  for (;;) {
    c = reader.peek_after_whitespace();
    if (!c) reader.fail_at_next("EOF while parsing an object");
    if (*c == '}') break;
    if (!first) {
      if (*c != ',') reader.fail_at_next("expected `,` or `}`");
      reader.advance();
      c = reader.peek_after_whitespace();
      if (!c) reader.fail_at_next("EOF while parsing a value");
      if (*c == '}') reader.fail_at_next("trailing comma");
    }
    first = false;
    if (*c != '"') reader.fail_at_next("key must be a string");
    std::string key = reader.parse_string();
    std::size_t index = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].key == key) index = i;
    }
    // Unknown keys have no flag, so they may repeat freely.
    if (index == slots.size()) {
      reader.parse_colon();
      reader.skip_unread_value();
      continue;
    }
    // Checked before the value is read: {"cli":"a","cli":"b"} fails at the second key, whatever
    // follows it.
    if (seen[index]) reader.fail("duplicate field `" + key + "`");
    seen[index] = true;
    reader.parse_colon();
    read_value(reader, slots[index]);
  }
  reader.advance();  // the closing brace
  reader.leave_container();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Only required strings have text set. The first one missing in slot order is named, so {}
    // read as AnalyzeRequest reports `projectId`.
    if (slots[i].text != nullptr && !seen[i]) reader.fail("missing field `" + std::string(slots[i].key) + "`");
  }
  reader.finish();
}

}  // namespace

std::optional<std::string> read_object(std::string_view body, std::string_view record_name,
                                       std::span<const FieldSlot> slots) {
  try {
    read_members(body, record_name, slots);
    // Here nullopt means success. After an error some slots may already be filled, and
    // read_request drops that record.
    return std::nullopt;
  } catch (const core::JsonReader::Failure& failure) {
    return failure.message;
  }
}

std::string string_object(std::span<const std::pair<std::string_view, const std::string*>> members) {
  // ordered_json keeps insertion order, where plain json would sort the keys.
  ordered_json reply = ordered_json::object();
  for (const auto& [key, value] : members) reply[std::string(key)] = *value;
  return core::dump(reply);
}

}  // namespace ondrel::server::detail

namespace ondrel::server {

std::optional<LatestJobQuery> read_latest_job_query(std::string_view query) {
  LatestJobQuery record;
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    if (name != "figmaFileKey") continue;
    // An outer nullopt is a refusal; a record whose figma_file_key is empty means the name was not
    // given.
    if (record.figma_file_key) return std::nullopt;  // given twice
    record.figma_file_key = std::move(value);
  }
  return record;
}

}  // namespace ondrel::server
