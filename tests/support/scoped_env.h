#pragma once
// Sets (or, given none, unsets) one environment variable for the length of a test and puts
// back what was there. Not thread-safe: set variables before starting threads that read them.

#include <optional>
#include <string>

namespace ondrel::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ondrel::testing
