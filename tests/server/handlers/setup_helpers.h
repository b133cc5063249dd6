#pragma once
// Small helpers shared by the setup route tests.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/eventually.h"
#include "support/fake_tool.h"

namespace ondrel::testing {

// The recorded calls of one fake tool, in order.
inline std::vector<json> calls_of(const FakeTools& tools, const std::string& name) {
  std::vector<json> out;
  for (auto& call : tools.calls())
    if (call["tool"] == name) out.push_back(call);
  return out;
}

// ~/.gemini/oauth_creds.json as Gemini CLI writes it after its Google sign-in.
inline constexpr std::string_view kGoogleCredentials = R"({
  "access_token": "ya29.a0AfB_test",
  "refresh_token": "1//0g-test",
  "scope": "https://www.googleapis.com/auth/cloud-platform openid",
  "token_type": "Bearer",
  "expiry_date": 1781700000000
})";

inline void write_google_credentials(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".gemini");
  std::ofstream(home / ".gemini" / "oauth_creds.json") << kGoogleCredentials;
}

// Kills a process a test left running on purpose.
inline void kill_leftover(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace ondrel::testing
