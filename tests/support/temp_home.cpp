/*
 * Makes temporary folders and points HOME at one while a TempHome lives.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace ondrel::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempHome::TempHome() : path_(make_temp_dir("ondrel-home-")) {
  // Copied before setenv, which may invalidate the pointer; an unset HOME stays nullopt and is
  // later unset again.
  if (const char* h = std::getenv("HOME")) previous_ = h;
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_) {
    ::setenv("HOME", previous_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // The mask drops the file type: 0100755 becomes 0755.
  return st.st_mode & 07777;
}

}  // namespace ondrel::testing
