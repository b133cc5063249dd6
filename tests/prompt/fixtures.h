#pragma once
// Loading the design documents under tests/fixtures/prompt/ and comparing against the
// reference prompts kept beside them.

#include <string>

#include "core/json.h"

namespace ondrel::prompt::testing {

json load_document(const std::string& name);

// Compares `actual` with tests/fixtures/prompt/<file>. With ONDREL_UPDATE_GOLDENS=1 in the
// environment the file is rewritten instead (review the diff before committing it).
void expect_golden(const std::string& file, const std::string& actual);

}  // namespace ondrel::prompt::testing
