/*
 * Reads test files below ONDREL_TEST_FIXTURES and turns read or parse errors into test failures. A
 * failed load still returns, handing its caller a null json.
 */
#include "prompt/fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"

namespace ondrel::prompt::testing {
namespace {

std::filesystem::path fixture_path(const std::string& file) {
  return std::filesystem::path(ONDREL_TEST_FIXTURES) / "prompt" / file;
}

}  // namespace

json load_document(const std::string& name) {
  auto text = core::read_file(fixture_path(name + ".json"));
  if (!text) {
    ADD_FAILURE() << "cannot read fixture " << name << ": " << text.error();
    return json();
  }
  auto document = core::parse_json(*text);
  if (!document) {
    ADD_FAILURE() << "bad fixture " << name << ": " << document.error();
    return json();
  }
  return std::move(*document);
}

void expect_golden(const std::string& file, const std::string& actual) {
  const char* update = std::getenv("ONDREL_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    // Binary mode keeps line endings byte for byte. An update run returns without comparing
    // anything.
    std::ofstream(fixture_path(file), std::ios::binary) << actual;
    return;
  }
  auto expected = core::read_file(fixture_path(file));
  // A fatal failure leaves only this function, before the dereference below; the calling test
  // carries on.
  ASSERT_TRUE(expected.has_value()) << file << ": " << expected.error();
  EXPECT_EQ(*expected, actual) << "differs from " << file;
}

}  // namespace ondrel::prompt::testing
