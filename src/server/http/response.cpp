/*
 * Builds the Response values that handlers return: a text body, a body shared with other replies,
 * or a stream of lines. The helpers set only the fields their kind needs and leave the rest at the
 * defaults of Response, so shared bodies go out with status ok as application/json.
 */
#include "server/http/response.h"

namespace ondrel::server {
namespace {

class FixedLines final : public LineStream {
 public:
  explicit FixedLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  awaitable<std::optional<std::string>> next() override {
    if (index_ == lines_.size()) co_return std::nullopt;
    // The line is moved out and the index steps past it, so each line is given once. An empty list
    // ends at the first call.
    co_return std::move(lines_[index_++]);
  }

 private:
  std::vector<std::string> lines_;
  std::size_t index_ = 0;
};

}  // namespace

Response json_response(const json& value, Status status) { return json_text_response(core::dump(value), status); }

Response json_response(const ordered_json& value, Status status) {
  return json_text_response(core::dump(value), status);
}

Response json_text_response(std::string text, Status status) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

Response shared_json_response(std::shared_ptr<const std::string> text) {
  Response r;
  r.shared_body = std::move(text);
  return r;
}

Response shared_json_response(std::shared_ptr<const std::vector<std::string_view>> pieces) {
  Response r;
  r.shared_pieces = std::move(pieces);
  return r;
}

Response stream_response(std::string content_type, std::unique_ptr<LineStream> stream) {
  Response r;
  r.content_type = std::move(content_type);
  r.stream = std::move(stream);
  return r;
}

std::unique_ptr<LineStream> fixed_lines(std::vector<std::string> lines) {
  return std::make_unique<FixedLines>(std::move(lines));
}

}  // namespace ondrel::server
