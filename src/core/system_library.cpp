#include "core/system_library.h"

#include <dlfcn.h>

namespace ondrel::core {

void* open_system_library(const std::string& soname) {
  // Kept loaded: OpenSSL and ICU hold state of their own until the process ends.
  void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) throw std::runtime_error(::dlerror());
  return library;
}

void* library_symbol(void* library, const char* name) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) throw std::runtime_error(std::string("no ") + name + " in the library opened");
  return address;
}

}  // namespace ondrel::core
