/*
 * Opens the C library by name and calls a function looked up in it, then checks that a missing
 * function and a missing library each throw an error whose text names what was sought.
 */
#include "core/system_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace ondrel::core {
namespace {

TEST(SystemLibrary, FindsFunctionsByNameAndSaysWhatIsMissing) {
  void* libc = open_system_library("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(open_system_library("libc.so.6"), libc);  // opened once, the same library again
  // The pointer's type is the signature the found address is called through. Starting from null
  // shows that find_function filled it.
  decltype(&std::strlen) length = nullptr;
  find_function(libc, "strlen", length);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);

  try {
    (void)library_symbol(libc, "no_such_function_here");
    ADD_FAILURE() << "found a function that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_function_here"), std::string::npos) << e.what();
  }
  try {
    (void)open_system_library("libondrel-absent.so.0");
    ADD_FAILURE() << "opened a library that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("libondrel-absent.so.0"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ondrel::core
