#include "cli/error.h"

#include <cstdio>

namespace ondrel::cli {
namespace {

// Quotes like a debug print: backslash escapes for quotes, backslashes and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string CLIError::display() const {
  switch (kind) {
    case Kind::NotInstalled: return "CLI not installed: " + text;
    case Kind::Timeout: return "Timeout after " + std::to_string(timeout_ms) + "ms";
    case Kind::ExecutionFailed: return "CLI execution failed: " + text;
    case Kind::AuthRequired: return "Authentication required for " + text;
  }
  return text;
}

std::string CLIError::debug() const {
  switch (kind) {
    case Kind::NotInstalled: return "NotInstalled(" + quoted(text) + ")";
    case Kind::Timeout: return "Timeout(" + std::to_string(timeout_ms) + ")";
    case Kind::ExecutionFailed: return "ExecutionFailed(" + quoted(text) + ")";
    case Kind::AuthRequired: return "AuthRequired(" + quoted(text) + ")";
  }
  return text;
}

}  // namespace ondrel::cli
