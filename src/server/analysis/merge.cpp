#include "server/analysis/merge.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/common/json_extract.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace ondrel::server {
namespace {

// The journey answer's members the merged result keeps, in the dump's (byte) order, with
// "insights" between "flowSummary" and "journey".
constexpr const char* kJourneyKeys[] = {"flowSummary", "journey", "overallScore"};

struct StepName {
  std::string_view name;
  std::string lower;
  std::size_t lower_chars = 0;
};

// The steps of the "journey" member of `holder` (the journey answer, or the merged result).
std::vector<StepName> step_names_of(const json& holder) {
  std::vector<StepName> names;
  const json* journey = core::object_member(holder, "journey");
  const json::array_t* steps = journey ? core::list_member(*journey, "steps") : nullptr;
  if (steps == nullptr) return names;
  for (const json& step : *steps) {
    const std::string* name = core::text_member(step, "step");
    if (name == nullptr) continue;
    const std::string& text = *name;
    std::string lower = core::to_lower_unicode(text);
    const std::size_t chars = core::count_scalars(lower);
    names.push_back({text, std::move(lower), chars});
  }
  return names;
}

bool similar_length(std::size_t a, std::size_t b) {
  const std::uint64_t shorter = std::min(a, b), longer = std::max(a, b);
  return shorter * 10 >= longer * 8;
}

// Exact, then case-insensitive, then containment of similar length; the earliest step wins
// within each pass.
std::optional<std::size_t> match_step(std::string_view wanted, const std::vector<StepName>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].name == wanted) return i;
  }
  const std::string lower = core::to_lower_unicode(wanted);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].lower == lower) return i;
  }
  const std::size_t chars = core::count_scalars(lower);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& name = steps[i].lower;
    const bool contains = name.find(lower) != std::string::npos ||
                          lower.find(name) != std::string::npos;
    if (contains && similar_length(chars, steps[i].lower_chars)) return i;
  }
  return std::nullopt;
}

constexpr std::string_view kStepKey = "journeyStep";
constexpr std::string_view kIndexKey = "journeyStepIndex";
// Room left after a merged text for the marker positions that go in front of it.
constexpr std::size_t kRoomToSpare = 16 * 1024;

// One pass over the insights answer with the steps of the project's reader, so that it takes
// exactly the texts the parse takes (same options, same depth limit): the "insights" member is
// written compact as it is read, each insight with its step's index in place of its step's
// name; the answer's other members are checked and dropped. An object whose keys are not
// strictly in byte order is laid out again once it is read, as the dump orders a value's
// members (by key, a repeated key with its last value).
class InsightsReader : core::JsonReader {
 public:
  InsightsReader(std::string_view text, const std::vector<StepName>& steps)
      : JsonReader(text, Options{.library_numbers = true, .depth_limit = core::kToolAnswerDepthLimit}),
        steps_(steps) {}

  // Appends the merged "insights" value to `out`.
  void read(std::string& out) {
    const std::size_t start = out.size();
    if (peek_after_whitespace() != '{') {
      (void)parse_value();  // not an object: no insights
    } else {
      read_object([&](std::string key) {
        if (key != "insights") {
          (void)parse_value();  // checked, not kept
          return;
        }
        out.resize(start);  // a repeated key takes the later value
        insights(out);
      });
    }
    finish();
    if (out.size() == start) out += "[]";
  }

 private:
  void insights(std::string& out) {
    if (peek_after_whitespace() != '[') {
      value(out);
      return;
    }
    out += '[';
    bool first = true;
    read_array([&] {
      if (!first) out += ',';
      first = false;
      if (peek_after_whitespace() == '{') {
        insight(out);
      } else {
        value(out);
      }
    });
    out += ']';
  }

  // Where a member written to the output lies: `"key":value`, at [begin, end).
  struct Member {
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // The members of the object opened last; each level's list is kept for the next object as
  // deep, so that a long answer does not allocate one per object.
  std::vector<Member>& open_members() {
    if (open_ == members_.size()) members_.emplace_back();
    std::vector<Member>& members = members_[open_++];
    members.clear();
    return members;
  }

  // The object's members from `start` (its "{") rewritten in the dump's order.
  static void lay_out(std::string& out, std::size_t start, std::vector<Member>& members) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    const std::string written = out.substr(start);
    out.resize(start + 1);
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // a later value wins
      if (!first) out += ',';
      first = false;
      out.append(written, members[i].begin - start, members[i].end - members[i].begin);
    }
  }

  // An insight's members in order, its "journeyStep" dropped and "journeyStepIndex" written
  // where the dump puts it. In byte order the name comes before the index's place; otherwise
  // the index is made again from the last name once all are read.
  void insight(std::string& out) {
    const std::size_t start = out.size();
    out += '{';
    std::vector<Member>& members = open_members();
    std::optional<std::string> named;
    bool indexed = false;
    auto put_index = [&] {
      if (!members.empty()) out += ',';
      const std::size_t begin = out.size();
      out += "\"journeyStepIndex\":";
      std::optional<std::size_t> index;
      if (named && !steps_.empty()) index = match_step(*named, steps_);
      append_index(out, index);
      members.push_back({std::string(kIndexKey), begin, out.size()});
      indexed = true;
    };
    std::string previous;
    bool any = false;
    bool sorted = true;
    read_object([&](std::string key) {
      if (any && !(previous < key)) sorted = false;
      any = true;
      if (key == kStepKey) {
        named.reset();  // a step named by no text matches none
        if (peek_after_whitespace() == '"') {
          named = parse_string();
        } else {
          (void)parse_value();
        }
      } else if (key == kIndexKey) {
        (void)parse_value();  // replaced
        if (!indexed) put_index();
      } else {
        if (!indexed && sorted && key > kIndexKey) put_index();
        if (!members.empty()) out += ',';
        const std::size_t begin = out.size();
        core::append_quoted(out, key);
        out += ':';
        value(out);
        members.push_back({key, begin, out.size()});
      }
      previous = std::move(key);
    });
    if (!sorted) {
      // The index written so far may predate the name: made again after the others.
      std::erase_if(members, [](const Member& m) { return m.key == kIndexKey; });
      indexed = false;
    }
    if (!indexed) put_index();
    if (!sorted) lay_out(out, start, members);
    out += '}';
    --open_;
  }

  static void append_index(std::string& out, std::optional<std::size_t> index) {
    if (!index) {
      out += "null";
      return;
    }
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *index).ptr);
  }

  // A value, appended as the compact dump of what the parse makes of it.
  void value(std::string& out) {
    append_value(out, [this](std::string& o) { object(o); });
  }

  // An object, its members laid out in the dump's order when they did not come in it.
  void object(std::string& out) {
    const std::size_t start = out.size();
    out += '{';
    std::vector<Member>& members = open_members();
    bool sorted = true;
    read_object([&](std::string key) {
      if (!members.empty()) {
        if (!(members.back().key < key)) sorted = false;
        out += ',';
      }
      const std::size_t begin = out.size();
      core::append_quoted(out, key);
      out += ':';
      value(out);
      members.push_back({std::move(key), begin, out.size()});
    });
    if (!sorted) lay_out(out, start, members);
    out += '}';
    --open_;
  }

  const std::vector<StepName>& steps_;
  std::deque<std::vector<Member>> members_;  // by depth; a deque keeps them in place as it grows
  std::size_t open_ = 0;
};

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

}  // namespace

json merge_journey_insights(json journey_output, json insights_output) {
  json result = json::object();
  if (journey_output.is_object()) {
    for (const char* key : kJourneyKeys) {
      auto it = journey_output.find(key);
      if (it != journey_output.end()) result[key] = std::move(*it);
    }
  }
  const std::vector<StepName> steps = step_names_of(result);

  json insights = json::array();
  if (insights_output.is_object()) {
    auto it = insights_output.find("insights");
    if (it != insights_output.end()) insights = std::move(*it);
  }
  if (insights.is_array()) {
    for (json& insight : insights) {
      if (!insight.is_object()) continue;
      std::optional<std::size_t> index;
      const std::string* named = core::text_member(insight, "journeyStep");
      if (named != nullptr && !steps.empty()) index = match_step(*named, steps);
      insight["journeyStepIndex"] = index ? json(*index) : json(nullptr);
      insight.erase("journeyStep");
    }
  }
  result["insights"] = std::move(insights);
  return result;
}

std::optional<std::string> merge_journey_insights_off_text(const json& journey_output, std::string_view answer) {
  const std::vector<StepName> steps = step_names_of(journey_output);
  std::string out;
  // Room for the journey's members and for the marker positions that go in front of them
  // later, so that they need no second copy of a long result.
  std::size_t room = answer.size() + kRoomToSpare;
  if (journey_output.is_object()) {
    for (const char* key : kJourneyKeys) {
      if (auto it = journey_output.find(key); it != journey_output.end()) room += core::dump_size(*it);
    }
  }
  out.reserve(room);
  out += '{';
  auto put_member = [&](const char* key) {
    if (!journey_output.is_object()) return;
    auto it = journey_output.find(key);
    if (it == journey_output.end()) return;
    if (out.size() > 1) out += ',';
    core::append_quoted(out, key);
    out += ':';
    core::append_dump(out, *it);
  };
  put_member(kJourneyKeys[0]);
  if (out.size() > 1) out += ',';
  out += "\"insights\":";
  try {
    InsightsReader(answer, steps).read(out);
  } catch (const core::JsonReader::Failure&) {
    return std::nullopt;  // the parse words the error (or takes what the library alone reads)
  }
  put_member(kJourneyKeys[1]);
  put_member(kJourneyKeys[2]);
  out += '}';
  return out;
}

std::expected<std::string, std::string> merge_journey_insights_text(const json& journey_output,
                                                                    std::string_view insights_answer) {
  const std::optional<std::string_view> answer = cli::common::json_text(insights_answer);
  if (answer) {
    if (auto merged = merge_journey_insights_off_text(journey_output, *answer)) return std::move(*merged);
  }
  auto parsed = cli::common::extract_json(insights_answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json kept = json::object();
  if (journey_output.is_object()) {
    for (const char* key : kJourneyKeys) {
      if (auto it = journey_output.find(key); it != journey_output.end()) kept[key] = *it;
    }
  }
  return core::dump(merge_journey_insights(std::move(kept), std::move(*parsed)));
}

prompt::FrameNameMap build_frame_name_map_from_data(const json& data) {
  return prompt::build_frame_name_map(core::list_member(data, "frames"));
}

json build_marker_positions(const std::vector<prompt::FrameMarkers>& frame_markers,
                            const prompt::FrameNameMap& frame_names) {
  json positions = json::array();
  for (const prompt::FrameMarkers& frame : frame_markers) {
    if (frame.markers.empty()) continue;
    auto name = frame_names.find(frame.frame_id);
    const std::string frame_name = name != frame_names.end() ? name->second : std::string();
    for (const annotate::Marker& marker : frame.markers) {
      positions.push_back({{"frameId", frame.frame_id},
                           {"frameName", frame_name},
                           {"number", marker.number},
                           {"x", finite_or_null(marker.x)},
                           {"y", finite_or_null(marker.y)}});
    }
  }
  return positions;
}

}  // namespace ondrel::server
