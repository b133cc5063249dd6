/*
 * Loads recorded fixtures from below ONDREL_TEST_FIXTURES and hands them to tests as text, as a
 * rule that replays a file by its path, or as one JSON value picked from a recording.
 */
#include "support/fixture_file.h"

#include <sstream>
#include <stdexcept>

#include "core/files.h"

namespace ondrel::testing {

std::string fixture_text(const std::filesystem::path& relative) {
  auto text = core::read_file(std::filesystem::path(ONDREL_TEST_FIXTURES) / relative);
  if (!text) throw std::runtime_error("missing fixture " + relative.string());
  return *text;
}

json replay_rule(const std::string& relative, const std::string& stdin_mode) {
  const std::string path = std::string(ONDREL_TEST_FIXTURES) + "/tools/" + relative;
  return {{"stdin", stdin_mode}, {"steps", json::array({json{{"replay", path}}})}};
}

json recorded_value(const std::string& relative, const std::string& type) {
  const std::string text = fixture_text("tools/" + relative);
  // Text with several JSON lines fails to parse as a whole and gives a discarded value, not an
  // exception.
  if (auto whole = json::parse(text, nullptr, false); !whole.is_discarded()) return whole;
  json found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line, nullptr, false);
    // A later match replaces an earlier one; lines that do not parse are passed over, and no match
    // leaves null.
    if (value.is_object() && value.value("type", "") == type) found = value;
  }
  return found;
}

}  // namespace ondrel::testing
