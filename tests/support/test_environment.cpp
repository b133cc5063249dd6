/*
 * Replaces the inherited environment with a small known one and answers where system programs are.
 * isolate_environment notes the CI flag, saves the kept variables, clears the rest, then sets
 * HOME, PATH and the proxy. The home folder it makes is shared with the exit handler through
 * file-level variables.
 */
#include "support/test_environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_home.h"

extern char** environ;

namespace ondrel::testing {
namespace fs = std::filesystem;
namespace {

// Inherited variables that change nothing the tests look at but how they run.
bool kept(std::string_view entry) {
  // Entries ending in "=" match one exact variable, while "GTEST_" matches a whole family.
  static constexpr std::string_view kPrefixes[] = {"TMPDIR=", "GTEST_", "ASAN_OPTIONS=", "UBSAN_OPTIONS=",
                                                   "LSAN_OPTIONS=", "TSAN_OPTIONS="};
  for (auto prefix : kPrefixes) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

fs::path process_home;
pid_t process_home_owner = -1;
bool in_ci = false;

// Only by the process that made it: a forked child that exits leaves it alone.
void remove_process_home() {
  std::error_code ec;
  // atexit handlers are inherited across fork, hence the comparison with the recorded pid.
  if (!process_home.empty() && ::getpid() == process_home_owner) fs::remove_all(process_home, ec);
}

}  // namespace

const fs::path& system_programs() {
  static const fs::path dir = ONDREL_TEST_SYSTEM_PROGRAMS;
  return dir;
}

std::string test_path(std::initializer_list<fs::path> first) {
  std::string path;
  for (const auto& folder : first) path += folder.string() + ":";
  return path + system_programs().string();
}

std::optional<fs::path> system_program(std::string_view name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool started_in_ci() { return in_ci; }

void isolate_environment() {
  const char* ci = std::getenv("CI");
  in_ci = ci != nullptr && std::string_view(ci) == "true";
  // Entries are copied because clearenv may leave the environ strings invalid.
  std::vector<std::string> keep;
  for (char** e = environ; *e != nullptr; ++e) {
    if (kept(*e)) keep.emplace_back(*e);
  }
  ::clearenv();
  for (const auto& entry : keep) {
    // Splits at the first "=", so "ASAN_OPTIONS=a=1" keeps "a=1" as its value.
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  // Must follow the restoring of TMPDIR, which decides where the temporary folder is made.
  process_home = make_temp_dir("ondrel-test-process-");
  process_home_owner = ::getpid();
  std::atexit(remove_process_home);
  ::setenv("HOME", process_home.c_str(), 1);
  ::setenv("PATH", test_path().c_str(), 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
}

}  // namespace ondrel::testing
