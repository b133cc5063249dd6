#pragma once
// The typed records of the local API: request bodies, the job-list query, and the three
// typed replies. Each body record names its JSON members once, in `fields()` beside its
// members; its reader and writer follow from that list. Request readers skip keys outside the
// record, refuse repeated keys, missing required keys and wrong types; every error text ends in
// " at line L column C" and becomes the route's 400 "Request body deserialize error: …" refusal.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace ondrel::server {

// One JSON member of a record: its key and the member it fills. A std::string member is
// required; an optional one may be absent or null.
template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

struct AnalyzeRequest {
  std::string project_id;
  std::optional<std::string> cli;
  std::optional<std::string> lang;
  static constexpr std::string_view kName = "AnalyzeRequest";
  static constexpr auto fields() {
    return std::tuple{Field{"projectId", &AnalyzeRequest::project_id}, Field{"cli", &AnalyzeRequest::cli},
                      Field{"lang", &AnalyzeRequest::lang}};
  }
};

struct ChatRequest {
  std::string job_id;
  std::string message;
  std::optional<std::string> display_message;
  static constexpr std::string_view kName = "ChatRequest";
  static constexpr auto fields() {
    return std::tuple{Field{"jobId", &ChatRequest::job_id}, Field{"message", &ChatRequest::message},
                      Field{"displayMessage", &ChatRequest::display_message}};
  }
};

struct CLIRequest {
  std::string cli;
  static constexpr std::string_view kName = "CLIRequest";
  static constexpr auto fields() { return std::tuple{Field{"cli", &CLIRequest::cli}}; }
};

struct LogoutRequest {
  std::string cli;
  static constexpr std::string_view kName = "LogoutRequest";
  static constexpr auto fields() { return std::tuple{Field{"cli", &LogoutRequest::cli}}; }
};

struct SettingsUpdateRequest {
  std::optional<std::string> active_cli;
  std::optional<bool> onboarded;
  static constexpr std::string_view kName = "SettingsUpdateRequest";
  static constexpr auto fields() {
    return std::tuple{Field{"activeCli", &SettingsUpdateRequest::active_cli},
                      Field{"onboarded", &SettingsUpdateRequest::onboarded}};
  }
};

// The URL query of GET /jobs and GET /jobs/latest: which of the completed jobs they show.
struct LatestJobQuery {
  std::optional<std::string> figma_file_key;  // "figmaFileKey"; present but empty stays ""
};

struct ImportResponse {
  std::string project_id;
  static constexpr auto fields() { return std::tuple{Field{"projectId", &ImportResponse::project_id}}; }
};

struct AnalyzeResponse {
  std::string job_id;
  static constexpr auto fields() { return std::tuple{Field{"jobId", &AnalyzeResponse::job_id}}; }
};

struct SetupResponse {
  std::string setup_id;
  static constexpr auto fields() { return std::tuple{Field{"setupId", &SetupResponse::setup_id}}; }
};

namespace detail {

// A record's member as the one reader fills it, whatever the record.
struct FieldSlot {
  std::string_view key;
  std::string* text = nullptr;                  // a required string
  std::optional<std::string>* maybe_text = nullptr;
  std::optional<bool>* maybe_flag = nullptr;
};

inline FieldSlot slot(std::string_view key, std::string& m) { return {.key = key, .text = &m}; }
inline FieldSlot slot(std::string_view key, std::optional<std::string>& m) { return {.key = key, .maybe_text = &m}; }
inline FieldSlot slot(std::string_view key, std::optional<bool>& m) { return {.key = key, .maybe_flag = &m}; }

// Reads one JSON object into the slots; the error text when it is refused.
std::optional<std::string> read_object(std::string_view body, std::string_view record_name,
                                       std::span<const FieldSlot> slots);

// Compact JSON text of an object of string members, in the order given.
std::string string_object(std::span<const std::pair<std::string_view, const std::string*>> members);

}  // namespace detail

// Reads a whole request body as record T (a record with kName and fields() above).
template <typename T>
std::expected<T, std::string> read_request(std::string_view body) {
  T record{};
  const auto slots = std::apply(
      [&](const auto&... f) { return std::array{detail::slot(f.key, record.*f.member)...}; }, T::fields());
  if (auto error = detail::read_object(body, T::kName, slots)) return std::unexpected(std::move(*error));
  return record;
}

// Reads the query string (empty when the URL has none); a failure is answered
// 400 "Invalid query string".
std::optional<LatestJobQuery> read_latest_job_query(std::string_view query);

// Compact JSON text of a reply record, e.g. {"jobId":"…"}.
template <typename T>
std::string to_json_text(const T& reply) {
  const auto members = std::apply(
      [&](const auto&... f) { return std::array{std::pair<std::string_view, const std::string*>{f.key, &(reply.*f.member)}...}; },
      T::fields());
  return detail::string_object(members);
}

}  // namespace ondrel::server
