#include "server/chat/chat_stream.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include "core/channel.h"
#include "core/deadline.h"
#include "core/json.h"
#include "core/select.h"
#include "core/task.h"
#include "server/chat/chat_config.h"
#include "server/chat/chat_texts.h"

namespace ondrel::server {

namespace asio = boost::asio;

namespace {

// What the reply body and the turn's task share. Both run on the connection's executor.
struct TurnLink {
  explicit TurnLink(cli::TextReceiver receiver) : chunks(std::move(receiver)) {}

  // The tool's texts: pulled by the body; after the client left, watched by the task.
  cli::TextReceiver chunks;
  // Its one permit is held by the body for as long as the client is there.
  core::FifoSemaphore presence{1};
  std::atomic<bool> left{false};
  // Set when the client left: every delta line had been written to it, none was waiting.
  std::atomic<bool> saw_every_delta{false};
  // The tool sent a text after the client left.
  std::atomic<bool> said_more{false};
  std::function<asio::awaitable<void>()> on_more_after_departure;
};

// Whether the answer may be stored: the client still there, or it had every delta line and
// the tool said nothing more.
bool answer_was_shown(TurnLink& link) {
  if (!link.left) return true;
  return link.saw_every_delta && !link.said_more && link.chunks.size() == 0;
}

// Ends when the turn must stop: the client left before seeing every delta line; or it left
// having seen them, and the tool then said more or did not end within `grace`; or at
// `deadline` the tool's texts fill the channel (the client does not read). Also ends when
// cancelled: the call won, which is every turn's normal end, so no wait here throws for it.
asio::awaitable<void> wait_until_unheard(TurnLink& link, core::Deadline deadline, std::chrono::milliseconds grace) {
  auto gone = co_await core::first_of(link.presence.acquire_or_cancelled(), core::sleep_until(deadline));
  if (gone.index() == 0 ? !std::get<0>(gone) : !std::get<1>(gone)) co_return;  // cancelled
  if (gone.index() == 1) {
    if (link.chunks.is_full()) co_return;
    if (!co_await link.presence.acquire_or_cancelled()) co_return;
  }
  if (!link.saw_every_delta || co_await core::cancelled()) co_return;
  const core::Deadline grace_end = core::deadline_after(grace);
  auto next = co_await core::first_of(link.chunks.receive_or_cancelled(), core::sleep_until(grace_end));
  if (next.index() == 1) co_return;  // the grace is over, or cancelled
  auto& received = std::get<0>(next);
  if (!received || co_await core::cancelled()) co_return;
  if (*received) {
    link.said_more = true;
    if (link.on_more_after_departure) co_await link.on_more_after_departure();
  } else {
    // The texts have ended: the call is returning, and wins the race unless it is late.
    co_await core::sleep_until(grace_end);
  }
}

// The same; then the tool's sends fail, so that the stopped call starts nothing more.
asio::awaitable<void> until_unheard(std::shared_ptr<TurnLink> link, core::Deadline deadline,
                                    std::chrono::milliseconds grace) {
  co_await wait_until_unheard(*link, deadline, grace);
  link->chunks.close();
}

// None: the turn was stopped.
using TurnOutcome = std::optional<cli::Outcome>;

asio::awaitable<TurnOutcome> run_turn(ChatStreamTurn turn, cli::TextSender chunks, std::shared_ptr<TurnLink> link,
                                      core::Deadline deadline, jobs::JobStore store, std::string job_id) {
  auto call = turn.adapter->chat_with_images_streaming(std::move(turn.session_id), std::move(turn.context),
                                                       std::move(turn.question), std::move(turn.images),
                                                       turn.timeout, std::move(chunks));
  auto first = co_await core::first_of(std::move(call), until_unheard(link, deadline, turn.finish_after_departure));
  turn.permit.release();
  if (first.index() == 1) co_return std::nullopt;
  cli::Outcome outcome = std::move(std::get<0>(first));
  if (outcome && answer_was_shown(*link)) {
    if (outcome->session_id) store.update_session_id(job_id, *outcome->session_id);
    store.add_chat_message(job_id, "assistant", outcome->response);
  }
  co_return outcome;
}

// The reply body: one delta line per text of the tool, then the closing line once the task
// has ended. Counts the delta lines written to the client, so that it can tell when it goes
// whether the client saw them all.
class ChatReply final : public LineStream {
 public:
  ChatReply(std::shared_ptr<TurnLink> link, core::Permit presence, core::JoinHandle<TurnOutcome> turn)
      : link_(std::move(link)), presence_(std::move(presence)), turn_(std::move(turn)) {}

  ~ChatReply() override {
    link_->saw_every_delta = given_ == written_ && link_->chunks.size() == 0;
    link_->left = true;
    // Unseen texts: the tool's sends fail from now on, which stops it.
    if (!link_->saw_every_delta) link_->chunks.close();
    presence_.release();
  }

  awaitable<std::optional<std::string>> next() override {
    if (closed_) co_return std::nullopt;
    if (auto chunk = co_await link_->chunks.receive()) {
      ++given_;
      co_return delta_line(*chunk);
    }
    auto outcome = co_await turn_.join();
    closed_ = true;
    if (!outcome) co_return error_line("Task join error: " + outcome.error().message);
    if (!*outcome) co_return std::nullopt;
    if (!**outcome) co_return error_line((**outcome).error().display());
    co_return std::string(chat_texts::kDoneLine);
  }

  std::optional<std::string> ready() override {
    if (closed_) return std::nullopt;
    auto chunk = link_->chunks.try_receive();
    if (!chunk) return std::nullopt;
    ++given_;
    return delta_line(*chunk);
  }

  void written() override {
    if (!closed_) ++written_;
  }

 private:
  std::shared_ptr<TurnLink> link_;
  core::Permit presence_;
  core::JoinHandle<TurnOutcome> turn_;
  std::size_t given_ = 0;    // delta lines handed to the connection
  std::size_t written_ = 0;  // of those, written to the client in full
  bool closed_ = false;      // the task's outcome was taken
};

}  // namespace

std::string delta_line(std::string_view text) {
  // The dump of {"text":text,"type":"delta"}, keys sorted, written around the text's own dump
  // without a tree: a chat streams one line per piece, each in one allocation unless it needs
  // escapes.
  constexpr std::string_view head = R"({"text":)";
  constexpr std::string_view tail = R"(,"type":"delta"})" "\n";
  std::string line;
  line.reserve(head.size() + text.size() + 2 + tail.size() + 8);
  line += head;
  core::append_quoted(line, text);
  line += tail;
  return line;
}

std::string error_line(std::string_view message) {
  return core::dump(json{{"message", message}, {"type", "error"}}) + "\n";
}

std::unique_ptr<LineStream> start_chat_stream(const asio::any_io_executor& executor, ChatStreamTurn turn,
                                              jobs::JobStore store, std::string job_id) {
  auto [sender, receiver] = core::make_channel<std::string>(
      kChatChannelBytes, [](const std::string& piece) { return piece.size() + kChatPieceOverhead; });
  auto link = std::make_shared<TurnLink>(std::move(receiver));
  link->on_more_after_departure = std::move(turn.on_more_after_departure);
  core::Permit presence = *link->presence.try_acquire();
  const core::Deadline deadline = core::deadline_after(turn.timeout);
  auto task = core::spawn(executor, run_turn(std::move(turn), std::move(sender), link, deadline, std::move(store),
                                             std::move(job_id)));
  return std::make_unique<ChatReply>(std::move(link), std::move(presence), std::move(task));
}

}  // namespace ondrel::server
