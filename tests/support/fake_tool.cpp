/*
 * Puts links to one fake program first on PATH and exchanges data with it through two files: the
 * scenario written here and the record of calls read back here. The constructor points the
 * environment at both, and the destructor restores PATH and removes the folder. The environment
 * belongs to the whole process, so tools must be started while the object lives.
 */
#include "support/fake_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/files.h"
#include "support/temp_home.h"

namespace ondrel::testing {
namespace fs = std::filesystem;

FakeTools::FakeTools(std::initializer_list<std::string> names) : dir_(make_temp_dir("ondrel-fake-")) {
  bin_ = dir_ / "bin";
  scenario_ = dir_ / "scenario.json";
  record_ = dir_ / "calls.jsonl";
  fs::create_directories(bin_);
  const std::string fake = ONDREL_FAKE_TOOL;
  if (fake.empty()) throw std::runtime_error("the fake tool was not built");
  for (const auto& name : names) fs::create_symlink(fake, bin_ / name);
  if (const char* p = std::getenv("PATH")) old_path_ = p;
  // With no old PATH the colon is left out too, since an empty entry would mean the current
  // directory.
  const std::string path = bin_.string() + (old_path_ ? ":" + *old_path_ : std::string());
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("FAKE_TOOL_SCENARIO", scenario_.c_str(), 1);
  ::setenv("FAKE_TOOL_RECORD", record_.c_str(), 1);
  // An empty rule list, so that the scenario file exists before a test sets its own.
  set_scenario(json{{"rules", json::array()}});
}

FakeTools::~FakeTools() {
  if (old_path_) {
    ::setenv("PATH", old_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ::unsetenv("FAKE_TOOL_SCENARIO");
  ::unsetenv("FAKE_TOOL_RECORD");
  std::error_code ec;
  // The error code form does not throw on a failed removal, which in a destructor would end the
  // program.
  fs::remove_all(dir_, ec);
}

void FakeTools::set_scenario(const json& scenario) {
  std::ofstream(scenario_, std::ios::binary | std::ios::trunc) << scenario.dump();
}

void FakeTools::set_rule(const json& rule) { set_scenario(json{{"rules", json::array({rule})}}); }

std::vector<json> FakeTools::calls() const {
  std::vector<json> out;
  // The fake tool appends each record under an exclusive lock: a shared one while reading
  // keeps a record that is half written from being read.
  const int fd = ::open(record_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  ::flock(fd, LOCK_SH);
  std::stringstream text;
  // The whole text is copied while the lock is held; parsing can then wait until it is dropped.
  text << std::ifstream(record_, std::ios::binary).rdbuf();
  ::close(fd);
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

bool process_alive(int pid) {
  // kill() takes zero and negative numbers as process groups, not as one process.
  if (pid <= 0) return false;
  // Signal 0 only probes. An error such as EPERM still means that the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A process that ends while its stat file is read fails the read (ESRCH): it is gone.
  const std::string content = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  if (content.empty()) return false;
  // The state follows the parenthesised command name.
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return true;
  // In "42 (sh) Z 1" the last parenthesis is at 6 and the state at 8: Z, a zombie, counts as gone.
  return content[close + 2] != 'Z' && content[close + 2] != 'X';
}

void install_gemini_release(const FakeTools& tools, const fs::path& root, const std::string& version) {
  // Resolved before the link is removed below, as the copy needs the program behind it.
  const fs::path fake = fs::canonical(tools.tool_path("gemini"));
  const fs::path package = root / "node_modules" / "@google" / "gemini-cli";
  fs::create_directories(package / "bundle");
  std::ofstream(package / "package.json") << json{{"name", "@google/gemini-cli"}, {"version", version}}.dump();
  // A copy, not a link, so that resolving the gemini link ends inside the package, one folder
  // below package.json.
  fs::copy_file(fake, package / "bundle" / "gemini.js", fs::copy_options::overwrite_existing);
  fs::remove(tools.tool_path("gemini"));
  fs::create_symlink(package / "bundle" / "gemini.js", tools.tool_path("gemini"));
}

}  // namespace ondrel::testing
