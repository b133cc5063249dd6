#pragma once
// The members of a job record, described once: each one's key in the job file and in the job
// routes, whether the view and the list item show it, and how it is written and read. The job
// file holds the members in the table's order; the view and the list item in the byte order
// of their route keys, as a dump with sorted keys would. The result has a row of its own, for
// its place: its text comes from the caller, since the store holds it as text.
//
// Adding a member to the job record: the member in JobRecord (jobs/job.h) and its row in the
// table (jobs/job_fields.cpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "jobs/job.h"

namespace ondrel::jobs {

struct JobField {
  std::string_view file_key;
  std::string_view api_key;  // empty: the routes never show it
  bool in_view = false;
  bool in_list = false;
  // Appends the member's text laid out as a top-level member of the job file; false when
  // the file leaves it out. Null in the result's row, as are the other two.
  bool (*append_file_text)(const JobRecord& record, std::string& out) = nullptr;
  // Appends the member's compact JSON text.
  void (*append_api_text)(const JobRecord& record, std::string& out) = nullptr;
  // Takes the member from its value in a job file (null when the file has no such member);
  // gives the reason when the value is refused.
  std::optional<std::string> (*read)(JobRecord& record, json* value, std::string_view key) = nullptr;

  constexpr bool is_result() const { return append_file_text == nullptr; }
};

// Every row, in the order of the job file.
std::span<const JobField> file_fields();
// The rows of the view / of the list item, in their route keys' byte order.
std::span<const JobField* const> view_fields();
std::span<const JobField* const> list_fields();

}  // namespace ondrel::jobs
