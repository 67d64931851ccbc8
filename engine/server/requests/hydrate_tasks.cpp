/*
 * Answers hydrate requests along two paths that share the correlation counter, the error message
 * form and the frame cap. The transcript path picks and reads a file on the blocking pool, encodes
 * the window, queues the frame and then waits for the writer so that the summary can include the
 * write time. The live path asks the running child for its history and forwards the answer,
 * without waiting for the writer. On both, a reply too large for the cap is replaced by a refusal
 * carrying the same correlation id the reply had, if it had one.
 */
#include "engine/server/requests/hydrate_tasks.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/child/history_read.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/hydrate/page.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "engine/hydrate_live/live_child.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/encode.hpp"
#include "kit/env_millis.hpp"
#include "kit/io_error.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFlushLimit{30};

// The window read and the session id the reply names.
struct TranscriptRead {
  // Starts as the requested id and is replaced by the file's stem once a window has been read.
  std::optional<std::string> session_id{};
  hydrate::Window window{};
};

// Why the read failed: "noHome" or the I/O error kind's name.
using ReadFailure = std::string;

// The blocking step: the projects root (the settings', else under $HOME),
// the transcript of the session, else (unless attributed only) the newest of
// the cwd, and its window. No transcript is an empty window.
std::expected<TranscriptRead, ReadFailure> read_transcript(const TranscriptHydrate& request) {
  std::filesystem::path root;
  if (request.projects_root) {
    root = *request.projects_root;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as a missing one.
    if (home == nullptr || *home == '\0') return std::unexpected(ReadFailure("noHome"));
    root = hydrate::projects_root(home);
  }
  std::optional<std::filesystem::path> path;
  // A given session id settles the choice: the newest transcript of the cwd is not tried in its
  // place. With no id and attributed_only set, the path stays empty.
  if (request.session_id) {
    path = hydrate::transcript_path_in_root(root, request.cwd, *request.session_id);
  } else if (!request.attributed_only) {
    std::vector<hydrate::TranscriptEntry> entries = hydrate::transcripts_for_cwd_in_root(root, request.cwd);
    // Relies on the listing being ordered newest first.
    if (!entries.empty()) path = std::move(entries.front().path);
  }
  TranscriptRead read;
  read.session_id = request.session_id;
  // Having no transcript is a success, not a failure: the caller sends a normal reply with no
  // records and the id as requested.
  if (!path) return read;
  kit::IoResult<hydrate::Window> window = hydrate::read_window(*path, kHydrateWindowBudget, request.before_byte);
  if (!window) return std::unexpected(ReadFailure(kit::kind_name(window.error().kind)));
  read.window = std::move(*window);
  // When the newest transcript was picked, this is how the client learns which session it got: a
  // file "abc.jsonl" gives "abc".
  read.session_id = path->stem().string();
  return read;
}

asio::awaitable<void> send_read_error(const std::string& agent, ConnHandle conn) {
  (void)co_await send_to_conn(hydrate_error("could not read transcript"), std::move(conn), agent);
}

// Waits until the writer has taken everything queued so far; the time it
// took, or none when it did not within 30 s or the connection went away.
asio::awaitable<bool> flush_within_limit(ConnHandle conn) {
  // The operator || finishes with whichever side succeeds first and cancels the other. With
  // as_tuple the timer reports its error code as a value instead of throwing, so its expiry ends
  // the wait as alternative 1.
  asio::steady_timer limit(co_await asio::this_coro::executor, kFlushLimit);
  std::variant<bool, std::tuple<boost::system::error_code>> first =
      co_await (flush_conn(std::move(conn)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // True needs both: the flush came first (index 0) and itself reported success. The index is
  // tested first because std::get<0> would throw on the timer's alternative.
  co_return first.index() == 0 && std::get<0>(first);
}

// Any driver other than Muse and Codex falls through to "claude".
std::string_view provider_name(const child::Driver& driver) {
  if (std::holds_alternative<child::Muse>(driver)) return "muse";
  if (std::holds_alternative<child::Codex>(driver)) return "codex";
  return "claude";
}

}  // namespace

std::string next_hydrate_corr() {
  // fetch_add returns the value before the increment and is atomic, so concurrent tasks get
  // different numbers: process 4120 hands out "4120-1", then "4120-2".
  static std::atomic<std::uint64_t> counter{1};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

protocol::ServerMsg hydrate_error(std::string message) {
  return protocol::Error{"hydrateFailed", std::move(message), std::nullopt, std::nullopt};
}

asio::awaitable<void> hydrate_transcript(TranscriptHydrate request, ConnHandle conn) {
  // The agent id and the offset are copied out first, because the request is moved into the job
  // below and both are needed afterwards. The plain id addresses the messages; agent_field is the
  // form used in log lines.
  const std::string agent = request.agent_id;
  const std::string agent_field = enginelog::value(agent);
  const std::optional<std::uint64_t> before = request.before_byte;
  auto job = [request = std::move(request)] { return read_transcript(request); };
  std::optional<std::expected<TranscriptRead, ReadFailure>> read;
  bool panicked = false;
  try {
    read = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    panicked = true;
  } catch (...) {
    panicked = true;
  }
  // An empty optional means the job threw, while an error inside it, tested next, is a failure the
  // read itself reported. The client gets the same text for both; only the log tells them apart.
  if (!read) {
    enginelog::warn("hydrate_failed", fmt::format("agent={} reason=joinFailed panic={}", agent_field, panicked));
    co_await send_read_error(agent, std::move(conn));
    co_return;
  }
  if (!*read) {
    // The event name is passed separately, and 15 is the length of "hydrate_failed " with its
    // space.
    enginelog::warn("hydrate_failed", hydrate_failure_text(agent_field, read->error()).substr(15));
    co_await send_read_error(agent, std::move(conn));
    co_return;
  }
  TranscriptRead& got = **read;
  const std::string corr = next_hydrate_corr();
  const Clock::time_point encode_start = Clock::now();
  HydrateTiming timing;
  timing.agent = agent_field;
  timing.corr = corr;
  // The count must be taken before the records are moved into the reply below, or the summary
  // would no longer show how many were read.
  timing.records = got.window.records.size();
  timing.skipped = got.window.skipped;
  timing.elided = got.window.elided;
  timing.window_start = got.window.window_start;
  timing.before = before;
  timing.read = got.window.read;
  timing.prefix = got.window.prefix;
  timing.parse = got.window.parse;

  protocol::Hydrated hydrated;
  hydrated.session_id = std::move(got.session_id);
  hydrated.records = std::move(got.window.records);
  hydrated.skipped = got.window.skipped;
  hydrated.elided = got.window.elided;
  hydrated.window_start = got.window.window_start;
  // The same id goes into the reply, the summary line and a possible refusal, so a client's
  // message can be matched with the log.
  hydrated.corr = corr;
  const protocol::ServerMsg msg = std::move(hydrated);
  CappedFrame frame = protocol::encode_envelope_capped(agent, msg, kHydrateFrameCap);
  timing.encode = Clock::now() - encode_start;
  // The refusal takes the place of the reply, and the task ends here without a summary line.
  if (const auto* over = std::get_if<capped::TooLarge>(&frame)) {
    protocol::ServerMsg refusal = refuse_oversize_hydrate(agent_field, corr, over->bytes_over);
    (void)co_await send_to_conn(std::move(refusal), std::move(conn), agent);
    co_return;
  }
  if (auto* text = std::get_if<capped::Frame>(&frame)) {
    // The size is read before the text is moved into the queue.
    timing.bytes = text->text.size();
    const Clock::time_point queued_at = Clock::now();
    // The connection is passed as a copy because the flush below still needs it.
    const SendOutcome sent = co_await out_queue_send(OutFrame::text(std::move(text->text)), conn, agent);
    if (sent == SendOutcome::sent) {
      const bool flushed = co_await flush_within_limit(conn);
      // The write time is set only when the writer finished within the limit. A failed send or a
      // slow writer leaves it unset, and the summary is logged all the same.
      if (flushed) timing.write = Clock::now() - queued_at;
    }
  }
  enginelog::info("hydrate", hydrate_summary_text(timing).substr(8));
  if (timing.elided != 0) {
    enginelog::info("hydrate_capped", fmt::format("agent={} elided={} records={} budget_bytes={}", agent_field,
                                                  timing.elided, timing.records, kHydrateWindowBudget));
  }
}

asio::awaitable<void> hydrate_live_child(std::optional<std::uint64_t> before_byte, std::string agent_id,
                                         child::ChildPtr child, ConnHandle conn) {
  if (!child) co_return;
  // Turned away before the child is asked for anything.
  if (std::holds_alternative<child::StreamJson>(child->driver)) {
    (void)co_await send_to_conn(hydrate_error("not a wire child"), std::move(conn), agent_id);
    co_return;
  }
  // A child without an alive flag counts as not running.
  const bool running = child->alive && child->alive->load();
  // 20 s, or VANTORY_CORRALD_LIVE_HYDRATE_DEADLINE_MS (read once per process)
  static const std::chrono::milliseconds deadline =
      kit::millis_from_env("CORRALD_LIVE_HYDRATE_DEADLINE_MS", hydrate::kLiveHydrateDeadline);
  // Only the presence of before_byte is passed on, not its value: an offset of 0 and one of 5000
  // lead to the same call.
  protocol::ServerMsg answer = co_await hydrate::hydrate_live_child(before_byte.has_value(), child->driver, running,
                                                                    child->session_id, child->env_overrides, deadline);
  const std::string agent_field = enginelog::value(agent_id);
  // The pointer looks into the answer, so the message is logged before the answer is moved into
  // the send.
  if (const auto* error = std::get_if<protocol::Error>(&answer)) {
    enginelog::warn("hydrate_failed", fmt::format("agent={} reason={} detail={}", agent_field,
                                                  provider_name(child->driver), enginelog::value(error->message)));
    (void)co_await send_to_conn(std::move(answer), std::move(conn), agent_id);
    co_return;
  }
  const auto* hydrated = std::get_if<protocol::Hydrated>(&answer);
  // An answer that is neither an error nor a hydrated message is forwarded as it is, without the
  // frame cap.
  if (hydrated == nullptr) {
    (void)co_await send_to_conn(std::move(answer), std::move(conn), agent_id);
    co_return;
  }
  CappedFrame frame = protocol::encode_envelope_capped(agent_id, answer, kHydrateFrameCap);
  if (const auto* over = std::get_if<capped::TooLarge>(&frame)) {
    // The refusal reuses the answer's own id; a new number is drawn only when it has none.
    const std::string corr = hydrated->corr ? *hydrated->corr : next_hydrate_corr();
    protocol::ServerMsg refusal = refuse_oversize_hydrate(agent_field, corr, over->bytes_over);
    (void)co_await send_to_conn(std::move(refusal), std::move(conn), agent_id);
    co_return;
  }
  if (auto* text = std::get_if<capped::Frame>(&frame)) {
    (void)co_await out_queue_send(OutFrame::text(std::move(text->text)), std::move(conn), agent_id);
  }
}

}  // namespace server
