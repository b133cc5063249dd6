#pragma once
#include <string>

namespace ondrel::core {

// A random version 4 UUID, 36 characters, lower-case hyphenated. Thread-safe.
std::string new_uuid_v4();

}  // namespace ondrel::core
