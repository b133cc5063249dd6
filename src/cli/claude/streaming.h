#pragma once
// The runs of `claude` that report the answer while the tool works. Both read the tool's
// stream-json output line by line, collect the answer text, session id and model, and end
// with a CLIResult. They own their sender and release it when they return, on every path, so
// the receiver sees the end of the stream.
//
// Both pass --include-partial-messages, so that the tool prints the answer's pieces as the
// model writes them; the whole "assistant" line that follows them adds only what they did not
// bring, so no text counts twice.
//
// Snapshot run: hands on the text collected so far on 500 bytes of growth, on a 2 s tick with
// growth, when a "result" made the text shorter, and at the end; offers never wait, so a slow
// receiver never holds up the tool. An analysis gets the growth as TextGrowth (the receiver
// rebuilds every snapshot; with the channel full it gets the growth with a later offer); a
// chat on images gets each snapshot whole, as its client shows it, and one that finds the
// channel full is dropped.
// Piece run: sends each new piece of text as it arrives, waiting for room, but never past the
// run's deadline; when the receiver is gone the tool is killed. The receiver joins the pieces,
// so when an attempt of the tool breaks off after some of its pieces were sent and the tool
// starts the answer over, the run kills the tool and fails with kCutAfterShownText.
//
// A tool that exits with an error code fails the run with "CLI exited with status: ...", or,
// when its last result line reports a failure and it wrote nothing to standard error, with
// that line's reason (today's releases print theirs there, "Not logged in · Please run
// /login"); one ended by a signal keeps the status. A tool that closed its output but is
// still running 10 s later is killed, and the run times out with its own limit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/claude/run.h"
#include "cli/text_channel.h"

namespace ondrel::cli::claude {

inline constexpr std::string_view kCutAfterShownText =
    "The model's answer broke off after part of it was shown, and the tool asked again";

// The stream-json run of run_claude_with_stdin, sending snapshots: as growth, or whole.
boost::asio::awaitable<RunOutcome> run_claude_with_stdin_streaming(std::filesystem::path program, std::string input,
                                                                   std::chrono::milliseconds timeout, GrowthSender sender,
                                                                   ClaudeTimings timings = {});
boost::asio::awaitable<RunOutcome> run_claude_with_stdin_streaming(std::filesystem::path program, std::string input,
                                                                   std::chrono::milliseconds timeout, TextSender sender,
                                                                   ClaudeTimings timings = {});
// The snapshot run with its input in two pieces, `input_head` then `input_rest`: the passes of
// one analysis share the head (the images of their messages).
boost::asio::awaitable<RunOutcome> run_claude_with_stdin_streaming(std::filesystem::path program,
                                                                   std::shared_ptr<const std::string> input_head,
                                                                   std::string input_rest,
                                                                   std::chrono::milliseconds timeout, GrowthSender sender,
                                                                   ClaudeTimings timings = {});

// A chat turn with the prompt as plain text, resuming `session_id` when given (an empty id
// too; "--resume" and the id come last), sending pieces.
boost::asio::awaitable<RunOutcome> run_claude_chat_streaming(std::filesystem::path program, std::string prompt,
                                                             std::optional<std::string> session_id,
                                                             std::chrono::milliseconds timeout, TextSender sender,
                                                             ClaudeTimings timings = {});

}  // namespace ondrel::cli::claude
