#include "platform/module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ondrel::platform {
namespace {

namespace fs = std::filesystem;

// Only beside the running program: a module is never looked up on a search path or in the
// working folder, where something else could stand in for it.
fs::path module_path(const char* file_name) {
  std::error_code ec;
  const fs::path program_folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
#ifdef ONDREL_MODULE_SUBDIR
  const fs::path installed = program_folder / ONDREL_MODULE_SUBDIR / file_name;
  if (fs::exists(installed, ec)) return installed;
#endif
  return program_folder / file_name;
}

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool has_display() { return is_set("DISPLAY") || is_set("WAYLAND_DISPLAY"); }

std::expected<void*, std::string> load_module_symbol(const char* file_name, const char* symbol) {
  const fs::path path = module_path(file_name);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) return std::unexpected(std::string(::dlerror()));
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) return std::unexpected(path.string() + ": no " + symbol);
  return address;
}

}  // namespace ondrel::platform
