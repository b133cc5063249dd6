/*
 * Runs one child from start to end on top of Child, and sets two process-wide limits for the
 * agent. run_process spawns the child and races run_child against the deadline; run_child feeds
 * stdin and reads stdout side by side, then lets collect add the exit status and stderr. The inner
 * steps carry no deadline of their own, since losing that race cancels them.
 */
#include "process/process.h"

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/select.h"

namespace ondrel::process {

namespace asio = boost::asio;

void ignore_sigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // If the raise is refused, `limit` keeps the old values: soft 1024 and hard 4096 return 4096 on
  // success, 1024 on refusal.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

asio::awaitable<std::optional<std::string>> feed_stdin(Child& child, const std::string& data, bool piped) {
  std::optional<std::string> error;
  if (piped && !data.empty()) {
    auto written = co_await child.write_stdin(data, core::Deadline::max());
    // A failed write is only noted, so the stdout read beside it goes on and the output is still
    // collected.
    if (!written) error = written.error().message;
  }
  // Also reached with no data or after a failed write: a child reading to the end of its input
  // would otherwise wait forever.
  child.close_stdin();
  co_return error;
}

asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_child(Child& child, const ProcessOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  // stdin is written while stdout is read (and stderr drains in the background), so a child
  // that floods its output before reading its input cannot deadlock the run.
  auto feeding = feed_stdin(child, options.stdin_data, options.stdin_mode == Stdio::pipe);
  auto reading = child.read_to_end();
  auto [stdin_error, out] = co_await (std::move(feeding) && std::move(reading));
  if (!out) co_return std::unexpected(ProcessError::io_failure(out.error()));
  auto rest = co_await child.collect(core::Deadline::max());
  if (!rest) co_return std::unexpected(rest.error());
  // stdout was already read to its end above, so that text goes into the result here.
  rest->stdout_bytes = std::move(*out);
  rest->stdin_error = std::move(stdin_error);
  co_return std::move(*rest);
}

}  // namespace

// `options` is taken by value because run_child keeps references to it and to `child` across
// suspensions; both live in this coroutine's frame.
asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options, core::Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto spawned = Child::spawn(executor, options);
  if (!spawned) co_return std::unexpected(ProcessError{ProcessError::Kind::spawn, spawned.error()});
  Child child = std::move(*spawned);
  // On a time-out `child` goes out of scope here: killed with its group, or left running.
  auto running = run_child(child, options);
  auto outcome = co_await core::with_deadline(std::move(running), deadline);
  // An empty outcome means the deadline won; errors of the run itself sit inside a filled one.
  if (!outcome) {
    ProcessError timed_out = ProcessError::deadline_passed();
    timed_out.stderr_bytes = child.stderr_so_far();
    co_return std::unexpected(std::move(timed_out));
  }
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(ProcessOptions options,
                                                                        std::chrono::milliseconds limit) {
  // Computed when the coroutine is first resumed, so the limit counts from the await, not from the
  // call.
  auto deadline = core::deadline_after(limit);
  co_return co_await run_process(std::move(options), deadline);
}

}  // namespace ondrel::process
