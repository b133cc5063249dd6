#include "server/system/figma_window.h"

#include <chrono>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/log.h"
#include "core/task.h"
#include "core/text.h"
#include "process/child.h"

namespace ondrel::server::system {
namespace {

// The tool answers at once; what one that hangs (a display that does not answer) says later
// is not waited for. It is never stopped.
constexpr std::chrono::seconds kWindowToolLimit{60};

// Passes on what the tool says on standard error, a line at a time: it may end its last line
// without a line feed ("Cannot open display."), which would run into the next text on the
// terminal.
boost::asio::awaitable<void> pass_on_what_it_says(process::Child child) {
  auto ran = co_await child.collect(core::deadline_after(kWindowToolLimit));
  if (!ran) co_return;
  const std::string said = core::utf8_lossy(ran->stderr_bytes);
  std::string_view rest = said;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) core::write_notice(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

}  // namespace

void activate_figma_window(const boost::asio::any_io_executor& executor) {
  process::ProcessOptions options;
  options.program = kWindowTool;
  options.args = {"-a", "Figma"};
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::inherit;
  options.stderr_mode = process::Stdio::pipe;
  options.kill_on_drop = false;
  auto child = process::Child::spawn(executor, options);
  if (!child) return;
  // Never awaited: the tool runs on by itself and its outcome is not used.
  (void)core::spawn(executor, pass_on_what_it_says(std::move(*child)));
}

}  // namespace ondrel::server::system
