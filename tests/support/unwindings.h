#pragma once
// Counts every unwinding of the program that links this (an exception thrown, or one rethrown
// as a cancelled wait of a coroutine is) on its way to the runtime's own unwinder, so that a
// test can show that a path throws nothing.

namespace ondrel::testing {

// The unwindings begun so far in this program.
long unwindings_so_far();

}  // namespace ondrel::testing
