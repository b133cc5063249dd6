#pragma once
// The agent's server under test (support/server/agent_server.h) with the chat time limits
// shortened and the fake tools first on PATH. Jobs are made directly through the job store.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "jobs/job.h"
#include "server/chat/chat_config.h"
#include "server/http/server_config.h"
#include "server/services.h"
#include "support/fake_tool.h"
#include "support/http_client.h"
#include "support/server/agent_server.h"

namespace ondrel::testing {

class ChatServer {
 public:
  explicit ChatServer(server::ChatConfig chat = short_chat_config(), server::ServerConfig http = {});
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  static server::ChatConfig short_chat_config();

  server::Services services() const { return server_.services(); }
  jobs::JobStore jobs() const { return services().jobs; }
  FakeTools& tools() { return tools_; }
  std::uint16_t port() const { return server_.port(); }

  // Stores a finished job ("complete" unless told) for tool `cli` and returns its id.
  std::string add_job(std::optional<json> result, std::string status = "complete", std::string cli = "claude");
  jobs::Job job(const std::string& id) const;

  // One POST with a JSON body on a fresh connection; the whole response.
  RawResponse post(std::string_view target, const json& body);
  // The request's bytes, for tests that drive the connection themselves.
  static std::string request(std::string_view target, const json& body);

  // Polls until the permits free right now are `count`; false when they are not within `limit`.
  bool permits_become(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const;

 private:
  FakeTools tools_{"claude", "gemini", "codex"};
  AgentServer server_;  // stopped before the tools go
};

// A fake-tool rule for `claude` playing `steps`.
json claude_rule(std::vector<json> steps);
// Fake-tool steps printing one stream-json line: a piece of answer text, and the final
// "result" line (with a session id when given).
json delta_step(std::string_view text);
json result_step(std::string_view result, std::optional<std::string> session = std::nullopt);

}  // namespace ondrel::testing
