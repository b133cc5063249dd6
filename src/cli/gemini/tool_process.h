#pragma once
// How every run of the `gemini` tool starts, the session listing aside.

#include <filesystem>

#include "core/process_options.h"

namespace ondrel::cli::gemini {

// Program `tool`; PATH from build_full_path; GEMINI_CLI_TRUST_WORKSPACE=true unless the
// agent's environment sets it (today's releases run only in folders the user trusts, and the
// working folder is our own); working folder ~/.ondrel/workspace; killed with its group when
// abandoned. Arguments and standard streams are the caller's.
core::ProcessOptions gemini_process(const std::filesystem::path& tool);

}  // namespace ondrel::cli::gemini
