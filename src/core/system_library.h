#pragma once
// A shared library of the system opened when first needed rather than linked: a library the
// loader maps at start is relocated and partly read in, and stays resident in the idle agent
// whether it is ever called or not. Opened by its versioned name, the way the loader finds a
// linked one, and never closed. Safe for concurrent use.

#include <stdexcept>
#include <string>

namespace ondrel::core {

// Throws std::runtime_error (the loader's text) when it cannot be opened.
void* open_system_library(const std::string& soname);

// The address of `name` in `library`. Throws std::runtime_error when it has none.
void* library_symbol(void* library, const char* name);

// `library_symbol` as the function type `out` is declared with.
template <typename Function>
void find_function(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(library_symbol(library, name));
}

}  // namespace ondrel::core
