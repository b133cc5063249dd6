#pragma once
// Uses up every descriptor the process may still open (duplicates of /dev/null) while it
// lives, so that the next pipe, socket or file fails with EMFILE.

#include <vector>

namespace ondrel::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp();
  ~DescriptorsUsedUp();
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Gives all of them back at once.
  void release();
  // Whether opening one more failed with EMFILE when they were taken.
  bool exhausted() const { return exhausted_; }

 private:
  std::vector<int> held_;
  bool exhausted_ = false;
};

}  // namespace ondrel::testing
