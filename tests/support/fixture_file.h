#pragma once
// The files under tests/fixtures/.

#include <filesystem>
#include <string>

#include "core/json.h"

namespace ondrel::testing {

// The bytes of tests/fixtures/<relative>; throws when the file cannot be read.
std::string fixture_text(const std::filesystem::path& relative);

// What a real release printed on one road, recorded by tests/real_tools/run.sh under
// tests/fixtures/tools/ (`relative` is below it: "claude/2.1.351/p-output-format-json.jsonl").
// A fake tool's rule that replays it, its standard input read or left as `stdin_mode` says.
json replay_rule(const std::string& relative, const std::string& stdin_mode = "read");
// The last of its JSON lines whose "type" is `type`, or the whole of it when it is one document.
json recorded_value(const std::string& relative, const std::string& type);

}  // namespace ondrel::testing
