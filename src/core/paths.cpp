/*
 * Derives the data folder from HOME on each call, caching nothing: HOME=/home/u gives
 * /home/u/.ondrel, while an unset HOME or one of invalid UTF-8 gives /tmp/.ondrel.
 */
#include "core/paths.h"

#include <cstdlib>

#include "core/text.h"

namespace ondrel::core {

std::optional<std::string> home_env() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || !is_valid_utf8(h)) return std::nullopt;
  return std::string(h);
}

std::filesystem::path home_base() {
  auto h = home_env();
  return h ? std::filesystem::path(*h) : std::filesystem::path("/tmp");
}

std::filesystem::path data_dir_in(const std::filesystem::path& home) { return home / kDataDirName; }

std::filesystem::path data_dir() { return data_dir_in(home_base()); }

}  // namespace ondrel::core
