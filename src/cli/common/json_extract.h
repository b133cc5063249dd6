#pragma once
// Getting JSON out of free tool output. The tools may wrap the JSON the prompt asks for in a
// Markdown fence, or surround it with remarks. `extract_json` reads a finished answer; the
// scans below read the complete pieces of an answer that is still growing, each resumable:
// an advance reads only what was added since the last one (and what an unfinished piece
// left open), so following every snapshot of a growing answer costs one pass over it in all.
// Each advance takes the whole text so far: the text of the last advance with more appended.
// All offsets are byte offsets. The functions are stateless and thread-safe; the scans are
// not thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrel::cli::common {

// The one JSON value of the answer: inside a "```json" fence, else a plain "```" fence (its tag
// line skipped), else from the first "{" to the last "}". Errors: "No JSON found in output"
// or "JSON parse error: <problem> at line L column C"; it may nest kToolAnswerDepthLimit deep
// (core/json.h), so that the job file keeping it is read back.
std::expected<json, std::string> extract_json(std::string_view text);
// The text extract_json parses, or absent when it finds none ("No JSON found in output").
std::optional<std::string_view> json_text(std::string_view text);

// Offset of the first `quoted_key` (key with its quotes) followed, after white space, by ":".
std::optional<std::size_t> find_key(std::string_view text, std::string_view quoted_key);

// Offset of the "}" that closes the object `text` starts with (string-aware).
std::optional<std::size_t> find_matching_brace(std::string_view text);

// The complete object starting at the first "{" after `quoted_key`, if it parses.
std::optional<json> extract_object_field(std::string_view text, std::string_view quoted_key);

// Where the JSON of a growing answer begins: just after its first "```json" once one appears
// (for good), else at its first "{".
class JsonStartSearch {
 public:
  struct Start {
    std::size_t offset = 0;
    bool fenced = false;  // after a fence; a start at a brace may still move to a fence
  };
  // Absent while the text has neither.
  std::optional<Start> advance(std::string_view text);

 private:
  std::size_t fence_from_ = 0;
  std::size_t brace_from_ = 0;
  std::optional<Start> start_;
};

// find_key, resumable: the first `quoted_key` at or after `from` followed by ":".
class KeySearch {
 public:
  KeySearch(std::string_view quoted_key, std::size_t from) : key_(quoted_key), from_(from) {}
  std::optional<std::size_t> advance(std::string_view text);
  std::size_t key_size() const { return key_.size(); }

 private:
  std::string_view key_;
  std::size_t from_;
  std::optional<std::size_t> found_;
};

// find_matching_brace, resumable: the "}" closing the object that opens at `open`.
class BraceMatch {
 public:
  explicit BraceMatch(std::size_t open) : next_(open) {}
  std::optional<std::size_t> advance(std::string_view text);

 private:
  std::size_t next_;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// extract_object_field, resumable, for a key at or after `from`.
class ObjectFieldScan {
 public:
  ObjectFieldScan(std::string_view quoted_key, std::size_t from) : key_(quoted_key, from) {}
  // The value when this advance completed it.
  std::optional<json> advance(std::string_view text);
  const std::optional<json>& value() const { return value_; }

 private:
  KeySearch key_;
  std::size_t open_from_ = 0;
  std::size_t open_ = 0;
  std::optional<BraceMatch> match_;
  bool done_ = false;
  std::optional<json> value_;
};

// The number after a key's colon: the run of digits and points that follows, taken only when
// something follows it (a run at the very end may still be growing). A run beyond a double's
// range is null when too large, 0 when too small; one that does not parse (two points, or
// empty, as before a "-") gives no value.
class NumberFieldScan {
 public:
  NumberFieldScan(std::string_view quoted_key, std::size_t from) : key_(quoted_key, from) {}
  // The value when this advance completed it.
  std::optional<json> advance(std::string_view text);
  const std::optional<json>& value() const { return value_; }

 private:
  KeySearch key_;
  std::optional<std::size_t> start_;
  std::size_t end_ = 0;
  bool done_ = false;
  std::optional<json> value_;
};

// Every complete object element of the array after a key, up to the first thing in it that
// is neither an object, white space nor a comma. An element that does not parse is skipped
// with "[partial-array] skipping malformed element near cursor N" in the log at WARN, N its
// offset after the "[".
class ObjectListFieldScan {
 public:
  ObjectListFieldScan(std::string_view quoted_key, std::size_t from) : key_(quoted_key, from) {}
  // Where an element lies in the text.
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // Appends the elements completed by this advance to `found`.
  void advance(std::string_view text, json::array_t& found);
  // Where the elements found so far lie: the values are not kept, only read again on demand.
  const std::vector<Span>& elements() const { return elements_; }
  // The elements found so far, read from `text`: the text of the last advance.
  json::array_t list(std::string_view text) const;

 private:
  KeySearch key_;
  std::size_t bracket_from_ = 0;
  std::optional<std::size_t> bracket_;
  std::size_t cursor_ = 0;
  std::optional<BraceMatch> element_;
  bool done_ = false;
  std::vector<Span> elements_;
};

}  // namespace ondrel::cli::common
