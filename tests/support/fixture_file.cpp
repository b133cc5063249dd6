#include "support/fixture_file.h"

#include <stdexcept>

#include "core/files.h"

namespace ondrel::testing {

std::string fixture_text(const std::filesystem::path& relative) {
  auto text = core::read_file(std::filesystem::path(ONDREL_TEST_FIXTURES) / relative);
  if (!text) throw std::runtime_error("missing fixture " + relative.string());
  return *text;
}

}  // namespace ondrel::testing
