#include "cli/registry.h"

#include <map>
#include <mutex>

#include "cli/tools.h"
#include "core/channel.h"
#include "settings/tool_ids.h"

namespace ondrel::cli {
namespace asio = boost::asio;

namespace tool_id = settings::tool_id;

AdapterResult get_adapter(std::string_view cli) {
  if (const ToolRow* tool = find_tool(cli)) return tool->make_adapter();
  return std::unexpected(CLIError::not_installed("Unknown CLI: " + std::string(cli)));
}

std::string_view tool_id_of_name(std::string_view name) {
  // The adapters are stateless and cheap to make; each says its own name.
  for (const ToolRow& tool : tool_rows()) {
    if (tool.make_adapter()->name() == name) return tool.id;
  }
  return "unknown";
}

namespace {

json optional_value(std::optional<json> value) { return value ? std::move(*value) : json(nullptr); }

void note_shortage(std::optional<std::string>* shortage, const ProbeNotRun& failure) {
  if (shortage && !*shortage) *shortage = failure.what();
}

// `op`'s answer, or `unknown` when it could not be found out.
template <typename T>
asio::awaitable<T> or_unknown(asio::awaitable<T> op, T unknown, std::optional<std::string>* shortage) {
  try {
    co_return co_await std::move(op);
  } catch (const ProbeNotRun& failure) {
    note_shortage(shortage, failure);
  }
  co_return unknown;
}

bool free_plan_or_not(const ToolEntrySource& tool, std::optional<std::string>* shortage) {
  if (!tool.free_plan) return false;
  try {
    return tool.free_plan();
  } catch (const ProbeNotRun& failure) {
    note_shortage(shortage, failure);
  }
  return false;
}

asio::awaitable<json> tool_entry(const ToolEntrySource& tool, std::optional<std::string>* shortage) {
  const CLIAdapter& adapter = *tool.adapter;
  const bool installed = adapter.is_installed();
  const bool authenticated = installed ? co_await or_unknown(adapter.is_authenticated(), false, shortage) : false;
  const std::string name = adapter.name();
  const std::string_view id = tool_id_of_name(name);
  const bool needs_upgrade = id == tool_id::codex && installed && !authenticated && free_plan_or_not(tool, shortage);

  const std::optional<json> none;
  json token = nullptr, account = nullptr, usage = nullptr;
  if (installed && authenticated) token = optional_value(co_await or_unknown(adapter.token_info(), none, shortage));
  if (installed && (authenticated || needs_upgrade)) {
    auto info = co_await or_unknown(adapter.account_info(), std::optional<std::string>(), shortage);
    if (info) account = std::move(*info);
  }
  if (installed && authenticated) usage = optional_value(co_await or_unknown(adapter.usage_info(), none, shortage));

  co_return json{{"accountInfo", std::move(account)}, {"authenticated", authenticated},
                 {"displayName", adapter.display_name()}, {"id", std::string(id)},
                 {"installed", installed},            {"name", name},
                 {"needsUpgrade", needs_upgrade},       {"tokenInfo", std::move(token)},
                 {"usageInfo", std::move(usage)}};
}

}  // namespace

asio::awaitable<json> check_clis(std::vector<ToolEntrySource> tools, std::optional<std::string>* shortage) {
  json entries = json::array();
  for (const auto& tool : tools) entries.push_back(co_await tool_entry(tool, shortage));
  co_return entries;
}

namespace {

// One tool's entry and the first check of it that could not run.
struct CheckAnswer {
  json entry;
  std::optional<std::string> shortage;
};

// The checks of a tool in flight, shared: the first request that asks runs them, and every
// request that asks while they run gets that answer, so the tool processes started are
// bounded by the tools, not by the requests. A check that ends without an answer (it threw,
// or its request went away) leaves its waiters to run their own.
class SharedChecks {
 public:
  asio::awaitable<CheckAnswer> answer(std::string_view tool, ToolEntrySource source) {
    std::optional<core::Receiver<CheckAnswer>> waiting;
    {
      std::lock_guard lock(mutex_);
      auto found = in_flight_.find(tool);
      if (found == in_flight_.end()) {
        in_flight_.emplace(std::string(tool), std::vector<core::Sender<CheckAnswer>>());
      } else {
        auto [sender, receiver] = core::make_channel<CheckAnswer>(1);
        found->second.push_back(std::move(sender));
        waiting = std::move(receiver);
      }
    }
    if (waiting) {
      if (auto shared = co_await waiting->receive()) co_return std::move(*shared);
      co_return co_await run(source);
    }
    Flight flight(*this, tool);
    CheckAnswer answer = co_await run(source);
    for (auto& sender : flight.land()) (void)sender.try_send(answer);
    co_return answer;
  }

 private:
  static asio::awaitable<CheckAnswer> run(const ToolEntrySource& source) {
    CheckAnswer answer;
    answer.entry = co_await tool_entry(source, &answer.shortage);
    co_return answer;
  }

  // The running check's place: landing takes its waiters; leaving it otherwise lets them go.
  class Flight {
   public:
    Flight(SharedChecks& checks, std::string_view tool) : checks_(checks), tool_(tool) {}
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight() { (void)land(); }
    std::vector<core::Sender<CheckAnswer>> land() {
      std::lock_guard lock(checks_.mutex_);
      auto found = checks_.in_flight_.find(tool_);
      if (found == checks_.in_flight_.end()) return {};
      auto waiters = std::move(found->second);
      checks_.in_flight_.erase(found);
      return waiters;
    }

   private:
    SharedChecks& checks_;
    std::string tool_;
  };

  std::mutex mutex_;
  std::map<std::string, std::vector<core::Sender<CheckAnswer>>, std::less<>> in_flight_;
};

SharedChecks& shared_checks() {
  static SharedChecks checks;
  return checks;
}

asio::awaitable<json> shared_entry(std::string_view tool, ToolEntrySource source, std::optional<std::string>* shortage) {
  CheckAnswer answer = co_await shared_checks().answer(tool, std::move(source));
  if (answer.shortage && shortage && !*shortage) *shortage = std::move(answer.shortage);
  co_return std::move(answer.entry);
}

}  // namespace

asio::awaitable<json> check_all_clis(std::optional<std::string>* shortage) {
  json entries = json::array();
  for (const ToolRow& tool : tool_rows()) {
    ToolEntrySource source{tool.make_adapter(), tool.on_free_plan ? std::function<bool()>(tool.on_free_plan) : nullptr};
    entries.push_back(co_await shared_entry(tool.id, std::move(source), shortage));
  }
  co_return entries;
}

}  // namespace ondrel::cli
