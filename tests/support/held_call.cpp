/*
 * One mutex and one condition variable carry both signals: the hook reports that it is held, then
 * sleeps until release() sets its flag.
 */
#include "support/held_call.h"

namespace ondrel::testing {

HeldCall::HeldCall() : state_(std::make_shared<State>()) {}

std::function<void()> HeldCall::hook() const {
  // The captured shared_ptr keeps the state alive even if the hook outlives the HeldCall.
  return [state = state_] {
    std::unique_lock lock(state->mutex);
    if (!state->armed) return;
    // Disarmed before the wait, so that a later call passes while this one is held.
    state->armed = false;
    state->held = true;
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return state->released; });
  };
}

void HeldCall::arm() {
  std::lock_guard lock(state_->mutex);
  state_->armed = true;
}

bool HeldCall::wait_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->held; });
}

void HeldCall::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

}  // namespace ondrel::testing
