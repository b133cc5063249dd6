#include "server/http/records.h"

#include <array>
#include <span>
#include <variant>

#include "core/json.h"
#include "core/json_reader.h"
#include "server/http/form_urlencoded.h"

namespace ondrel::server {
namespace {

enum class FieldKind { String, OptionalString, OptionalBool };

struct Field {
  std::string_view key;
  FieldKind kind;
};

// What one member was given: nothing (absent), null, a string or a boolean.
using FieldValue = std::variant<std::monostate, std::nullptr_t, std::string, bool>;

bool is_required(FieldKind kind) { return kind == FieldKind::String; }

FieldValue read_field_value(core::JsonReader& reader, FieldKind kind) {
  auto c = reader.peek_after_whitespace();
  if (kind != FieldKind::String && c == 'n') {
    reader.parse_null();
    return nullptr;
  }
  if (kind == FieldKind::OptionalBool) {
    if (c == 't' || c == 'f') return reader.parse_bool();
    reader.fail_invalid_type("a boolean");
  }
  if (c == '"') return reader.parse_string();
  reader.fail_invalid_type("a string");
}

// Reads one object with the given members in declaration order; `values` gets one entry per
// field. Errors are thrown as core::JsonReader::Failure.
template <std::size_t N>
std::array<FieldValue, N> read_object(std::string_view body, std::string_view record_name,
                                      const std::array<Field, N>& fields) {
  core::JsonReader reader(body);
  std::array<FieldValue, N> values;
  std::array<bool, N> seen{};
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
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].key == key) index = i;
    }
    if (index == N) {
      reader.parse_colon();
      reader.skip_unread_value();
      continue;
    }
    if (seen[index]) reader.fail("duplicate field `" + key + "`");
    seen[index] = true;
    reader.parse_colon();
    values[index] = read_field_value(reader, fields[index].kind);
  }
  reader.advance();  // the closing brace
  reader.leave_container();
  for (std::size_t i = 0; i < N; ++i) {
    if (is_required(fields[i].kind) && !seen[i]) {
      reader.fail("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  reader.finish();
  return values;
}

std::string take_string(FieldValue& v) { return std::move(std::get<std::string>(v)); }

std::optional<std::string> take_optional_string(FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}

std::optional<bool> take_optional_bool(const FieldValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

template <typename F>
auto guarded(F&& read) -> std::expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (const core::JsonReader::Failure& failure) {
    return std::unexpected(failure.message);
  }
}

std::string single_key_object(std::string_view key, const std::string& value) {
  ordered_json reply;
  reply[std::string(key)] = value;
  return core::dump(reply);
}

}  // namespace

template <>
std::expected<AnalyzeRequest, std::string> read_request<AnalyzeRequest>(std::string_view body) {
  static constexpr std::array<Field, 3> fields{{{"projectId", FieldKind::String},
                                                {"cli", FieldKind::OptionalString},
                                                {"lang", FieldKind::OptionalString}}};
  return guarded([&] {
    auto v = read_object(body, "AnalyzeRequest", fields);
    return AnalyzeRequest{take_string(v[0]), take_optional_string(v[1]), take_optional_string(v[2])};
  });
}

template <>
std::expected<ChatRequest, std::string> read_request<ChatRequest>(std::string_view body) {
  static constexpr std::array<Field, 3> fields{{{"jobId", FieldKind::String},
                                                {"message", FieldKind::String},
                                                {"displayMessage", FieldKind::OptionalString}}};
  return guarded([&] {
    auto v = read_object(body, "ChatRequest", fields);
    return ChatRequest{take_string(v[0]), take_string(v[1]), take_optional_string(v[2])};
  });
}

template <>
std::expected<CLIRequest, std::string> read_request<CLIRequest>(std::string_view body) {
  static constexpr std::array<Field, 1> fields{{{"cli", FieldKind::String}}};
  return guarded([&] {
    auto v = read_object(body, "CLIRequest", fields);
    return CLIRequest{take_string(v[0])};
  });
}

template <>
std::expected<LogoutRequest, std::string> read_request<LogoutRequest>(std::string_view body) {
  static constexpr std::array<Field, 1> fields{{{"cli", FieldKind::String}}};
  return guarded([&] {
    auto v = read_object(body, "LogoutRequest", fields);
    return LogoutRequest{take_string(v[0])};
  });
}

template <>
std::expected<SettingsUpdateRequest, std::string> read_request<SettingsUpdateRequest>(std::string_view body) {
  static constexpr std::array<Field, 2> fields{{{"activeCli", FieldKind::OptionalString},
                                                {"onboarded", FieldKind::OptionalBool}}};
  return guarded([&] {
    auto v = read_object(body, "SettingsUpdateRequest", fields);
    return SettingsUpdateRequest{take_optional_string(v[0]), take_optional_bool(v[1])};
  });
}

std::optional<LatestJobQuery> read_latest_job_query(std::string_view query) {
  LatestJobQuery record;
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    if (name != "figmaFileKey") continue;
    if (record.figma_file_key) return std::nullopt;  // given twice
    record.figma_file_key = std::move(value);
  }
  return record;
}

std::string to_json_text(const ImportResponse& reply) { return single_key_object("projectId", reply.project_id); }
std::string to_json_text(const AnalyzeResponse& reply) { return single_key_object("jobId", reply.job_id); }
std::string to_json_text(const SetupResponse& reply) { return single_key_object("setupId", reply.setup_id); }

}  // namespace ondrel::server
