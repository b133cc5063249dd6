#pragma once
// A running job's partial result, kept as text only, in immutable pieces: a view is joined
// from a copy of them after the job store's lock is released, and a change dumps only what it
// brings (a lengthened list its new elements), before the lock is taken. No tree of it is
// kept: a long answer's tens of thousands of insights would take several times their text.
// Requires external synchronisation; a copy shares the pieces, which never change.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ondrel::jobs {

class PartialText {
 public:
  using Text = std::shared_ptr<const std::string>;

  explicit PartialText(const std::optional<json>& value);

  static Text text_of(const json& value) { return std::make_shared<const std::string>(core::dump(value)); }
  // The comma-joined texts of list elements.
  static Text run_of(const json::array_t& items);

  // The value became this one, not an object.
  void replace(Text whole);
  // The value became an empty object.
  void clear_to_object();
  void set_member(const std::string& key, Text text);
  // The member's list (a new one when `fresh`) got the elements of `run`.
  void extend_member(const std::string& key, Text run, bool fresh);

  // Whether there is a value: none until one is set.
  bool has_value() const { return present_; }
  bool is_object() const { return present_ && !whole_; }
  // Whether the value is an object whose member `key` is a list.
  bool member_is_list(std::string_view key) const;
  // The value (none when there is none), read back from its text.
  std::optional<json> value() const;

  // The dump of the value, in pieces that live as long as this copy does.
  std::vector<std::string_view> pieces() const;

 private:
  struct Member {
    std::string head;  // ,"key":
    Text whole;        // the member's text; null for a list held in runs
    std::vector<Text> runs;
  };
  Member& member_for(const std::string& key);

  bool present_ = false;
  Text whole_;  // a value that is not an object
  // An object's members in its dump's order of keys.
  std::map<std::string, Member, std::less<>> members_;
};

}  // namespace ondrel::jobs
