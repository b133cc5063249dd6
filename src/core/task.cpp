/*
 * Turns the exception in flight into text by rethrowing it; outside a handler the bare throw ends
 * the process.
 */
#include "core/task.h"

namespace ondrel::core {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ondrel::core
