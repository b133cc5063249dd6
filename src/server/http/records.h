#pragma once
// The typed records of the local API: request bodies, the job-list query, and the three
// typed replies. Request readers skip keys outside the record, refuse repeated keys, missing
// required keys and wrong types; every error text ends in " at line L column C" and becomes
// the route's 400 "Request body deserialize error: …" refusal.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::server {

struct AnalyzeRequest {
  std::string project_id;             // "projectId"
  std::optional<std::string> cli;     // "cli"
  std::optional<std::string> lang;    // "lang"
};

struct ChatRequest {
  std::string job_id;                             // "jobId"
  std::string message;                            // "message"
  std::optional<std::string> display_message;     // "displayMessage"
};

struct CLIRequest {
  std::string cli;  // "cli"
};

struct LogoutRequest {
  std::string cli;  // "cli"
};

struct SettingsUpdateRequest {
  std::optional<std::string> active_cli;  // "activeCli"
  std::optional<bool> onboarded;          // "onboarded"
};

// The URL query of GET /jobs and GET /jobs/latest.
struct LatestJobQuery {
  std::optional<std::string> figma_file_key;  // "figmaFileKey"; present but empty stays ""
};

struct ImportResponse {
  std::string project_id;  // "projectId"
};

struct AnalyzeResponse {
  std::string job_id;  // "jobId"
};

struct SetupResponse {
  std::string setup_id;  // "setupId"
};

// Reads a whole request body as record T (one of the five request records above).
template <typename T>
std::expected<T, std::string> read_request(std::string_view body);
template <>
std::expected<AnalyzeRequest, std::string> read_request<AnalyzeRequest>(std::string_view body);
template <>
std::expected<ChatRequest, std::string> read_request<ChatRequest>(std::string_view body);
template <>
std::expected<CLIRequest, std::string> read_request<CLIRequest>(std::string_view body);
template <>
std::expected<LogoutRequest, std::string> read_request<LogoutRequest>(std::string_view body);
template <>
std::expected<SettingsUpdateRequest, std::string> read_request<SettingsUpdateRequest>(std::string_view body);

// Reads the query string (empty when the URL has none); a failure is answered
// 400 "Invalid query string".
std::optional<LatestJobQuery> read_latest_job_query(std::string_view query);

// Compact JSON text of a reply record, e.g. {"jobId":"…"}.
std::string to_json_text(const ImportResponse& reply);
std::string to_json_text(const AnalyzeResponse& reply);
std::string to_json_text(const SetupResponse& reply);

}  // namespace ondrel::server
