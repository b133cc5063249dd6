/*
 * Holds a JSON value as fragments of compact dump text, so that a list can grow without its
 * earlier elements being dumped again. The value is either one whole text or an object whose
 * members each hold a whole text or runs, a run being list elements joined by commas without
 * brackets. The setters swap or append fragments, pieces() adds the punctuation between them, and
 * value() joins and parses the result.
 */
#include "jobs/partial_text.h"

namespace ondrel::jobs {

PartialText::PartialText(const std::optional<json>& value) {
  // An absent value differs from a JSON null, which is present with the text "null".
  if (!value) return;
  present_ = true;
  if (!value->is_object()) {
    whole_ = text_of(*value);
    return;
  }
  for (const auto& [key, member] : value->items()) set_member(key, text_of(member));
}

PartialText::Text PartialText::run_of(const json::array_t& items) {
  std::string run;
  for (const auto& item : items) {
    if (!run.empty()) run += ',';
    core::append_dump(run, item);
  }
  return std::make_shared<const std::string>(std::move(run));
}

void PartialText::replace(Text whole) {
  present_ = true;
  whole_ = std::move(whole);
  members_.clear();
}

void PartialText::clear_to_object() {
  present_ = true;
  whole_.reset();
  members_.clear();
}

bool PartialText::member_is_list(std::string_view key) const {
  if (whole_) return false;
  auto it = members_.find(key);
  if (it == members_.end()) return false;
  // A dump is a list exactly when it starts with a bracket.
  return !it->second.whole || it->second.whole->starts_with('[');
}

std::optional<json> PartialText::value() const {
  if (!present_) return std::nullopt;
  std::string text;
  for (const auto piece : pieces()) text += piece;
  auto parsed = core::parse_json(text);
  // Deeper than outside input may be: the library's parser has no depth limit.
  return parsed ? std::move(*parsed) : json::parse(text, nullptr, false);
}

// While a whole text is set, pieces() ignores members, so clear_to_object() must come first.
void PartialText::set_member(const std::string& key, Text text) {
  Member& member = member_for(key);
  member.whole = std::move(text);
  member.runs.clear();
}

// Unless `fresh`, an existing member must be a list (see member_is_list). An empty `run` beside
// another would leave a stray comma.
void PartialText::extend_member(const std::string& key, Text run, bool fresh) {
  Member& member = member_for(key);
  if (fresh) {
    member.whole.reset();
    member.runs.clear();
  } else if (member.whole) {
    // A list set whole: its elements become the first run.
    const std::string& list = *member.whole;
    // "[1,2]" becomes the run "1,2"; "[]" has no elements and adds none.
    if (list.size() > 2) member.runs.push_back(std::make_shared<const std::string>(list.substr(1, list.size() - 2)));
    member.whole.reset();
  }
  member.runs.push_back(std::move(run));
}

// The views point into this object's heads and texts, so use them before changing it.
std::vector<std::string_view> PartialText::pieces() const {
  std::vector<std::string_view> out;
  if (whole_) {
    out.emplace_back(*whole_);
    return out;
  }
  out.emplace_back("{");
  bool first_member = true;
  for (const auto& [key, member] : members_) {
    // Each head starts with a comma, as in `,"a":`, which the first member drops.
    out.emplace_back(first_member ? std::string_view(member.head).substr(1) : std::string_view(member.head));
    first_member = false;
    if (member.whole) {
      out.emplace_back(*member.whole);
      continue;
    }
    out.emplace_back("[");
    bool first_run = true;
    for (const auto& run : member.runs) {
      if (!first_run) out.emplace_back(",");
      first_run = false;
      out.emplace_back(*run);
    }
    out.emplace_back("]");
  }
  out.emplace_back("}");
  return out;
}

PartialText::Member& PartialText::member_for(const std::string& key) {
  auto [it, added] = members_.try_emplace(key);
  if (added) {
    std::string head(1, ',');
    core::append_dump(head, json(key));
    head += ':';
    it->second.head = std::move(head);
  }
  return it->second;
}

}  // namespace ondrel::jobs
