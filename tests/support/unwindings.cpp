/*
 * Interposes the unwinder's raise function to count calls, then passes each one on.
 */
#include "support/unwindings.h"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {
std::atomic<long> unwindings{0};
}

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  // RTLD_NEXT finds the definition after this one; a plain lookup could return this function and
  // recurse.
  static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  unwindings.fetch_add(1);
  return next(exception);
}

namespace ondrel::testing {

long unwindings_so_far() { return unwindings.load(); }

}  // namespace ondrel::testing
