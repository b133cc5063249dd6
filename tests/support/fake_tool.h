#pragma once
// The fake AI tools for one test: a temporary bin folder first on PATH holding the fake tool
// under the given names, a scenario file and a record file (format: tests/fake_tools/). PATH
// and the fake tool's variables are restored on destruction.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace ondrel::testing {

class FakeTools {
 public:
  explicit FakeTools(std::initializer_list<std::string> names);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Writes the scenario ({"rules": [...]}); the record path is supplied by the environment.
  void set_scenario(const json& scenario);
  // Shorthand: one rule for every call.
  void set_rule(const json& rule);

  // Every call recorded so far, in order.
  std::vector<json> calls() const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path tool_path(const std::string& name) const { return bin_ / name; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path bin_;
  std::filesystem::path scenario_;
  std::filesystem::path record_;
  std::optional<std::string> old_path_;
};

// Lays the fake gemini out as npm installs Gemini CLI `version` under `root`: the launcher on
// PATH is a link to the package's bundle/gemini.js, beside which package.json names the release.
void install_gemini_release(const FakeTools& tools, const std::filesystem::path& root, const std::string& version);

// True while a process with this pid exists and is not a zombie.
bool process_alive(int pid);

}  // namespace ondrel::testing
