#include "cli/gemini/sandbox.h"

#include <cstdlib>

#include <boost/beast/core/string.hpp>

#include "cli/common/discovery.h"
#include "core/text.h"

namespace ondrel::cli::gemini {

bool sandbox_flag_honoured(const std::optional<std::string>& gemini_sandbox, std::string_view search_path) {
#if defined(__APPLE__)
  (void)gemini_sandbox;
  (void)search_path;
  return true;
#else
  const std::string_view wanted = gemini_sandbox ? core::trim_unicode_whitespace(*gemini_sandbox) : "";
  if (!wanted.empty()) return wanted == "1" || boost::beast::iequals(wanted, "true");
  return common::find_on_path("docker", search_path) || common::find_on_path("podman", search_path);
#endif
}

bool sandbox_flag_honoured_here(const std::optional<std::string>& search_path) {
  const char* variable = std::getenv("GEMINI_SANDBOX");
  std::optional<std::string> gemini_sandbox;
  if (variable != nullptr) gemini_sandbox = variable;
  return sandbox_flag_honoured(gemini_sandbox, search_path ? *search_path : common::build_full_path());
}

}  // namespace ondrel::cli::gemini
