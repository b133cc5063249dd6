#pragma once
// A job as the job routes show it, as JSON text with keys sorted at every level: the ten-key
// view of one job and the nine-key item of the job list (the rows of jobs/job_fields.cpp that
// each shows). The store holds a job's result as text, so both are written as a frame around
// that text.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.h"

namespace ondrel::jobs {

// The text of a job around its result: `head` + result text + `tail`.
struct TextFrame {
  std::string head;  // up to and including `"result":`
  std::string tail;  // from the comma after the result to the closing brace
};

// "chatHistory", "cli", "cliModel", "createdAt", "error", "figmaPageId", "figmaPageName",
// "jobId", "result", "status".
TextFrame view_frame(const JobRecord& record);
// "cli", "cliModel", "createdAt", "figmaFileKey", "figmaPageId", "figmaPageName", "jobId",
// "result", "status".
TextFrame list_item_frame(const JobRecord& record);

// The view with the pieces, one after the other, as its "result" (compact JSON; {"null"} for
// none). While the job is "running" its result is the partial result when there is one, else
// the stored result, else null: the store picks the pieces.
std::string view_text(const JobRecord& record, std::span<const std::string_view> result_pieces);

// A view as it is handed out: pieces of text to be written one after the other, which live as
// long as it does, and which never change. A job not yet finished, polled while its partial
// result grows, shows its frame around the result's own pieces, so that no state of it is
// copied whole; a finished job's view is one joined text. Neither copied nor moved: the pieces
// may point into it.
class ViewText {
 public:
  explicit ViewText(std::string joined);
  // `frame` around `result`, whose pieces `owner` keeps alive.
  ViewText(TextFrame frame, std::span<const std::string_view> result, std::shared_ptr<const void> owner);
  ViewText(const ViewText&) = delete;
  ViewText& operator=(const ViewText&) = delete;

  // No piece is empty.
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  // The pieces joined.
  std::string text() const;

 private:
  void add(std::string_view piece);

  std::string joined_;
  TextFrame frame_;
  std::shared_ptr<const void> owner_;
  std::vector<std::string_view> pieces_;
  std::size_t size_ = 0;
};

}  // namespace ondrel::jobs
