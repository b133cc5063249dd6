#include "cli/error.h"

#include "core/text.h"

namespace ondrel::cli {
std::string CLIError::display() const {
  switch (kind) {
    case Kind::NotInstalled: return "CLI not installed: " + text;
    case Kind::Timeout: return "Timeout after " + std::to_string(limit.count()) + "ms";
    case Kind::ExecutionFailed: return "CLI execution failed: " + text;
    case Kind::AuthRequired: return "Authentication required for " + text;
  }
  return text;
}

std::string CLIError::debug() const {
  switch (kind) {
    case Kind::NotInstalled: return "NotInstalled(" + core::debug_quoted(text) + ")";
    case Kind::Timeout: return "Timeout(" + std::to_string(limit.count()) + ")";
    case Kind::ExecutionFailed: return "ExecutionFailed(" + core::debug_quoted(text) + ")";
    case Kind::AuthRequired: return "AuthRequired(" + core::debug_quoted(text) + ")";
  }
  return text;
}

}  // namespace ondrel::cli
