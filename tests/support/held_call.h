#pragma once
// Orders two racing calls of a hook: the first call after `arm()` waits inside the hook until
// `release()`, while the test lets a later call pass it. Thread-safe; every other call
// returns at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ondrel::testing {

class HeldCall {
 public:
  HeldCall();

  // The hook to hand the code under test; it shares this object's state.
  std::function<void()> hook() const;

  void arm();
  // True once the armed call waits in the hook; false when none does within `limit`.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void release();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ondrel::testing
