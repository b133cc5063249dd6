#pragma once
// Finding the id of the tool's latest session in what `gemini --list-sessions` prints, for
// answers that do not carry their own session id.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ondrel::cli::gemini {

// The listing's own time limit; the listing is abandoned (not killed) when it passes.
inline constexpr std::chrono::milliseconds kSessionListLimit{10000};

// The session id in a listing: lines are scanned from the last to the first and the words of
// a line (runs of characters that are not Unicode white space) from left to right; each word
// is trimmed at both ends of every character that is neither Unicode alphanumeric nor "-".
// The first trimmed word of at least 32 bytes that splits at "-" into exactly five parts (empty
// parts count) is the answer. Lines end at "\n", a "\r" before it dropped.
std::optional<std::string> find_session_id(std::string_view listing);

// Runs `<tool> --list-sessions` (PATH from build_full_path, the agent's own working folder,
// standard input from /dev/null) and applies find_session_id to its standard output. Never
// fails: a child that cannot start, fails, exits without success or outlasts `limit` gives
// none.
boost::asio::awaitable<std::optional<std::string>> get_latest_session_uuid(
    std::filesystem::path tool, std::chrono::milliseconds limit = kSessionListLimit);

}  // namespace ondrel::cli::gemini
