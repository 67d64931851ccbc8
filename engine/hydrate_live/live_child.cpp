/*
 * Answers a history request for an agent that talks to its child over stdin. hydrate_live_child
 * settles the cases that need no exchange and hands the rest to from_muse or from_codex, which
 * follow the same path: wait for the session to run, file a sender under a new request id, queue
 * the request line, and wait for the driver to set that sender. One timer, started on entry,
 * bounds both waits. The table of pending reads is shared with the driver and touched under its
 * lock. Failures come back as std::expected texts and end as an Error; a Muse answer also passes
 * through the journal merge.
 */
#include "engine/hydrate_live/live_child.hpp"

#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <string_view>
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

#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/history_read.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/journal_merge.hpp"
#include "engine/history/journal_scans.hpp"
#include "engine/history/muse_journal.hpp"
#include "engine/wire/codex.hpp"
#include "engine/wire/muse.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace hydrate {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The failure texts of one provider.
struct Texts {
  // Texts for the start phase come first, then those for the exchange. The views must point at
  // static storage, because coroutines return them after their own frames are gone.
  std::string_view not_in_time;
  std::string_view never_started;
  std::string_view no_id;
  std::string_view not_reading;
  std::string_view timed_out;
  std::string_view went_away;
  std::string_view too_large;
  std::string_view refused;  // followed by the provider's message
};

// Filled by position, in the field order of Texts. All fields have the same type, so a swapped
// pair would compile and report the wrong reason. The last text ends in ": " because the
// provider's message is appended directly.
constexpr Texts kMuse{"muse session did not start in time",  "muse session never started",
                      "muse session has no id",              "muse child is not reading",
                      "muse session read timed out",         "muse child went away",
                      "muse history is too large to read",   "muse serve could not read the session: "};
constexpr Texts kCodex{"codex thread did not start in time", "codex thread never started",
                       "codex thread has no id",             "codex child is not reading",
                       "codex thread read timed out",        "codex child went away",
                       "codex history is too large to read", "codex app-server could not read the thread: "};

// Every failure carries the same code, so a client tells the reasons apart by the message alone.
// The two optional fields stay empty.
protocol::ServerMsg failure(std::string message) {
  return protocol::Error{"hydrateFailed", std::move(message), std::nullopt, std::nullopt};
}

// Sets the id and the records and leaves the other fields of Hydrated at their defaults, which the
// tests expect to be zero or unset: one window holding everything.
protocol::ServerMsg hydrated(std::optional<std::string> session_id, std::vector<json::Value> records) {
  protocol::Hydrated h;
  h.session_id = std::move(session_id);
  h.records.reserve(records.size());
  for (json::Value& record : records) h.records.emplace_back(std::move(record));
  return h;
}

// Waits until the driver's phase leaves Starting (2) or the deadline passes;
// then the session id, or the failure text. 0 and 1 are running; any other
// phase, or the watch closing while starting, is a session that never starts.
template <class Phase>
asio::awaitable<std::expected<std::string, std::string_view>> wait_for_session(
    runtime::WatchReceiver<Phase> phase, asio::steady_timer& deadline,
    child::Slot<std::optional<std::string>> session_id, const Texts& texts) {
  // Each round reads the phase afresh, so a wake-up needs no decoding: whether it brought a new
  // phase or the close, the checks at the top decide.
  for (;;) {
    // The loop counts on this marking the value as seen, so that next_change below waits for a
    // later one.
    const auto value = static_cast<std::uint8_t>(phase.get_and_mark());
    if (value != 2) {
      if (value > 1) co_return std::unexpected(texts.never_started);
      break;
    }
    // Tested after the value, so a session that reached 0 or 1 before its watch closed still
    // counts as running. Without this test a closed watch left at 2 would have no way out but the
    // deadline.
    if (phase.closed()) co_return std::unexpected(texts.never_started);
    // The timer belongs to the caller and keeps running across rounds; a phase change does not
    // extend it. as_tuple delivers the timer's error code as a value instead of throwing it.
    std::variant<std::optional<Phase>, std::tuple<boost::system::error_code>> first =
        co_await (runtime::next_change(phase) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer, index 0 the phase watch.
    if (first.index() == 1) co_return std::unexpected(texts.not_in_time);
  }
  // Read after the phase says running. The slot must not be null here; an empty value in it is a
  // failure of its own, since the request line cannot be built without an id.
  std::optional<std::string> id = session_id->copy();
  if (!id) co_return std::unexpected(texts.no_id);
  co_return std::move(*id);
}

// Files a read under `id` in `reads` and queues its line, both under the
// driver lock, so that the driver cannot see the reply before it can find the
// entry. False, with the entry taken out again, when stdin is closed.
template <class State>
bool file_and_queue(runtime::Guarded<State>& state, std::map<std::string, child::HistoryReadSender> State::*reads,
                    const child::StdinQueue& stdin_queue, const std::string& id, std::string line,
                    child::HistoryReadSender sender) {
  // Both holders are declared outside the lambda so that the senders taken from the table outlive
  // the locked section.
  std::optional<child::HistoryReadSender> previous;
  std::optional<child::HistoryReadSender> unsent;
  const bool queued = state.with([&](State& s) {
    auto& table = s.*reads;
    // emplace does not overwrite an existing key, so an entry under the same id is moved out
    // first; otherwise the new sender would be lost and its reader left without an answer.
    if (auto node = table.extract(id)) previous.emplace(std::move(node.mapped()));
    table.emplace(id, std::move(sender));
    // Anything but Sent counts as not queued. The entry is then taken out in the same locked
    // section, so no read stays filed for a request that was not written.
    if (child::push_stdin_line_unbudgeted(stdin_queue, std::move(line)) == child::PushOutcome::Sent) return true;
    if (auto node = table.extract(id)) unsent.emplace(std::move(node.mapped()));
    return false;
  });
  // Dropped here, outside the driver lock: their receivers see the close.
  previous.reset();
  unsent.reset();
  return queued;
}

// Takes the entry out again (its receiver sees the close).
template <class State>
void drop_read(runtime::Guarded<State>& state, std::map<std::string, child::HistoryReadSender> State::*reads,
               const std::string& id) {
  // Same pattern as in file_and_queue: the node is extracted under the lock and the sender
  // destroyed when the function returns, after the lock is released. An id that is no longer in
  // the table is not an error.
  std::optional<child::HistoryReadSender> dropped;
  state.with([&](State& s) {
    if (auto node = (s.*reads).extract(id)) dropped.emplace(std::move(node.mapped()));
  });
}

// The driver's answer by the deadline, or the failure text.
asio::awaitable<std::expected<child::HistoryItems, std::string>> await_reply(child::HistoryReadReceiver reply,
                                                                             asio::steady_timer& deadline,
                                                                             const Texts& texts, bool& timed_out) {
  // Three layers: the variant says whether reply or timer came first, the outer optional is empty
  // when the sender is gone, and the inner one is empty for the nullopt the sender was created
  // with.
  std::variant<std::optional<std::optional<child::HistoryReadOutcome>>, std::tuple<boost::system::error_code>> first =
      co_await (runtime::next_change(reply) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    // Reported apart from the text because it is the one outcome after which the caller must still
    // remove its entry from the table.
    timed_out = true;
    co_return std::unexpected(std::string(texts.timed_out));
  }
  std::optional<std::optional<child::HistoryReadOutcome>>& got = std::get<0>(first);
  // A close and an unset value both mean that the driver gave up the sender without an answer.
  if (!got || !*got) co_return std::unexpected(std::string(texts.went_away));
  child::HistoryReadOutcome& outcome = **got;
  if (std::holds_alternative<child::HistoryTooLarge>(outcome)) co_return std::unexpected(std::string(texts.too_large));
  if (auto* refused = std::get_if<child::HistoryRefused>(&outcome)) {
    co_return std::unexpected(fmt::format("{}{}", texts.refused, refused->message));
  }
  co_return std::move(std::get<child::HistoryItems>(outcome));
}

// What the journal adds to a Muse answer; empty when there is no journal.
struct JournalData {
  // Default members are empty, so a missing or unreadable journal passes through the same merge
  // calls and changes nothing.
  std::vector<muse_journal::DialogWait> waits{};
  std::vector<muse_journal::Commentary> commentary{};
  std::vector<muse_journal::FailedTurn> failed{};
  muse_journal::WorkflowFacts workflows{};
  std::vector<json::Value> replay{};
};

// HOME and XDG_DATA_HOME as the child sees them: its overrides, else the
// engine's own environment.
std::map<std::string, std::string> journal_env(const std::map<std::string, std::string>& overrides) {
  // An override wins even when its value is empty: with HOME set to "" in the overrides, the
  // engine's own HOME is not consulted. A name found in neither place is left out of the map.
  std::map<std::string, std::string> env;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    if (auto it = overrides.find(name); it != overrides.end()) {
      env.emplace(name, it->second);
    } else if (const char* value = std::getenv(name)) {
      env.emplace(name, value);
    }
  }
  return env;
}

// The parameters are taken by value because the scans run on another thread; the job owns all it
// reads and refers to nothing in the coroutine.
asio::awaitable<JournalData> read_journal(std::optional<std::filesystem::path> root, std::string session_id,
                                          std::string prompt_prefix, bool inline_reply) {
  if (!root) co_return JournalData{};
  auto job = [root = std::move(*root), session_id = std::move(session_id), prompt_prefix = std::move(prompt_prefix),
              inline_reply] {
    JournalData data;
    data.waits = muse_journal::dialog_waits(root, session_id);
    data.commentary = muse_journal::commentary(root, session_id);
    data.failed = muse_journal::failed_turns(root, session_id);
    data.workflows = muse_journal::workflow_facts(root, session_id);
    // The replay is needed only as a replacement for items that were not served inline, so an
    // inline answer skips this scan.
    if (!inline_reply) data.replay = muse_journal::transcript_records(root, session_id, prompt_prefix);
    return data;
  };
  try {
    // The scans succeed or fail together: if the last one throws, the results of the earlier ones
    // are dropped too and the answer goes out without journal data.
    JournalData data = co_await runtime::blocking(std::move(job));
    co_return data;
  } catch (const std::exception&) {
    // A journal that cannot be read adds nothing.
  }
  co_return JournalData{};
}

// session is a reference held across an await; the caller's shared pointer keeps it alive until
// this coroutine ends.
asio::awaitable<protocol::ServerMsg> muse_result(const child::MuseSession& session, std::string session_id,
                                                 child::HistoryItems reply,
                                                 std::map<std::string, std::string> env_overrides) {
  // Decided before the items are moved out, as it steers both the scan and the fallback.
  const bool inline_reply = reply.mode == "inline";
  std::vector<json::Value> items;
  items.reserve(reply.items.size());
  for (json::Value& item : reply.items) items.push_back(std::move(item));

  std::optional<std::filesystem::path> root = muse_journal::data_root_in(journal_env(env_overrides));
  JournalData journal = co_await read_journal(std::move(root), session_id, session.spawn.house_rules, inline_reply);

  const std::string agent = enginelog::value(session.agent_id);
  if (!inline_reply) {
    // Logged before the replay is moved, so served and journal_items show what each side had. With
    // 1 served and 2 in the journal the line reads served=1 journal_items=2, although the served
    // item is kept.
    enginelog::warn("muse_hydrate_fallback",
                    fmt::format("agent={} mode={} reason={} served={} journal_items={}", agent,
                                enginelog::value(reply.mode), enginelog::value(reply.reason), items.size(),
                                journal.replay.size()));
    // Served items win even when they are incomplete; the two lists are not mixed, which could
    // show an entry twice.
    if (items.empty()) items = std::move(journal.replay);
  }
  // The merges run after the choice of items, so replayed items are completed the same way as
  // served ones. Each edits the list in place and returns how many facts it placed.
  const std::size_t waits = muse_journal::attach_dialog_waits(items, journal.waits);
  const std::size_t comments = muse_journal::insert_commentary(items, journal.commentary);
  const std::size_t ends = muse_journal::apply_turn_ends(items, journal.failed);
  const std::size_t names = muse_journal::merge_workflow_facts(items, journal.workflows);
  // Pairs read placed/found, so dialog_waits=0/1 is a wait in the journal with no item to hold it.
  // The item count already includes inserted commentary: 2 served and 1 comment give items=3.
  enginelog::info("muse_hydrate",
                  fmt::format("agent={} items={} dialog_waits={}/{} commentary={}/{} turn_ends={}/{} "
                              "workflow_child_names={}",
                              agent, items.size(), waits, journal.waits.size(), comments, journal.commentary.size(),
                              ends, journal.failed.size(), names));
  co_return hydrated(std::move(session_id), std::move(items));
}

asio::awaitable<protocol::ServerMsg> from_muse(child::MuseSessionPtr session,
                                               child::Slot<std::optional<std::string>> session_id,
                                               std::map<std::string, std::string> env_overrides,
                                               std::chrono::milliseconds limit) {
  // Started before the wait for the session, so a slow start leaves less time for the reply: with
  // a limit of 600 ms and a start after 300 ms, about 300 ms remain.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  runtime::WatchReceiver<child::MusePhase> phase = session->phase_watch.subscribe();
  std::expected<std::string, std::string_view> sid =
      co_await wait_for_session(std::move(phase), deadline, session_id, kMuse);
  if (!sid) co_return failure(std::string(sid.error()));

  const std::string id = child::muse_next_request_id(*session);
  child::HistoryReadSender sender(std::nullopt);
  // Subscribed before the sender is moved into the table, after which the driver may use it at any
  // moment.
  child::HistoryReadReceiver reply = sender.subscribe();
  // The line carries the same id the entry is filed under; this is how the reply finds its sender.
  std::string line = wire::muse::session_read_full(id, *sid);
  if (!file_and_queue(session->state, &child::MuseState::session_reads, session->child.stdin_queue, id,
                      std::move(line), std::move(sender))) {
    co_return failure(std::string(kMuse.not_reading));
  }
  bool timed_out = false;
  std::expected<child::HistoryItems, std::string> items =
      co_await await_reply(std::move(reply), deadline, kMuse, timed_out);
  // In the other outcomes the sender was already set or dropped on the driver's side. After a
  // timeout it would stay filed until a late reply or the end of the session.
  if (timed_out) drop_read(session->state, &child::MuseState::session_reads, id);
  if (!items) co_return failure(std::move(items.error()));
  protocol::ServerMsg msg = co_await muse_result(*session, std::move(*sid), std::move(*items), std::move(env_overrides));
  co_return msg;
}

// Mirrors from_muse with the thread's table and texts. It takes no environment because no journal
// is consulted.
asio::awaitable<protocol::ServerMsg> from_codex(child::CodexThreadPtr thread,
                                                child::Slot<std::optional<std::string>> session_id,
                                                std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  runtime::WatchReceiver<child::CodexPhase> phase = thread->phase_watch.subscribe();
  std::expected<std::string, std::string_view> tid =
      co_await wait_for_session(std::move(phase), deadline, session_id, kCodex);
  if (!tid) co_return failure(std::string(tid.error()));

  const std::string id = child::codex_next_request_id(*thread);
  child::HistoryReadSender sender(std::nullopt);
  child::HistoryReadReceiver reply = sender.subscribe();
  std::string line = wire::codex::thread_read(id, *tid);
  if (!file_and_queue(thread->state, &child::CodexState::thread_reads, thread->child.stdin_queue, id,
                      std::move(line), std::move(sender))) {
    co_return failure(std::string(kCodex.not_reading));
  }
  bool timed_out = false;
  std::expected<child::HistoryItems, std::string> turns =
      co_await await_reply(std::move(reply), deadline, kCodex, timed_out);
  if (timed_out) drop_read(thread->state, &child::CodexState::thread_reads, id);
  if (!turns) co_return failure(std::move(turns.error()));
  // Turns go out as the driver delivered them, in the same order; one turn is one record.
  std::vector<json::Value> records;
  records.reserve(turns->items.size());
  for (json::Value& turn : turns->items) records.push_back(std::move(turn));
  enginelog::info("codex_hydrate",
                  fmt::format("agent={} turns={}", enginelog::value(thread->agent_id), records.size()));
  co_return hydrated(std::move(*tid), std::move(records));
}

}  // namespace

// The order of the checks matters. The driver kind comes first, so a StreamJson child is refused
// even when it is stopped or an earlier window is asked for.
asio::awaitable<protocol::ServerMsg> hydrate_live_child(bool before_byte, child::Driver driver, bool running,
                                                        child::Slot<std::optional<std::string>> session_id,
                                                        std::map<std::string, std::string> env_overrides,
                                                        std::chrono::milliseconds deadline) {
  if (std::holds_alternative<child::StreamJson>(driver)) co_return failure("not a wire child");
  // Ahead of the before_byte check, so a stopped child reports no session id even for an earlier
  // window.
  if (!running) co_return hydrated(std::nullopt, {});
  // The one place where a null slot is accepted; it gives an answer without an id.
  if (before_byte) co_return hydrated(session_id ? session_id->copy() : std::nullopt, {});
  if (auto* muse = std::get_if<child::Muse>(&driver)) {
    // A driver may exist before its session object does; that is reported like a session that
    // failed to start.
    if (!muse->session) co_return failure(std::string(kMuse.never_started));
    protocol::ServerMsg msg = co_await from_muse(muse->session, std::move(session_id), std::move(env_overrides), deadline);
    co_return msg;
  }
  // With StreamJson and Muse ruled out, Codex is expected here. std::get throws for any other
  // alternative, so a new driver kind needs its own branch above.
  auto& codex = std::get<child::Codex>(driver);
  if (!codex.thread) co_return failure(std::string(kCodex.never_started));
  protocol::ServerMsg msg = co_await from_codex(codex.thread, std::move(session_id), deadline);
  co_return msg;
}

asio::awaitable<protocol::ServerMsg> hydrate_live_child(bool before_byte, child::Driver driver, bool running,
                                                        child::Slot<std::optional<std::string>> session_id,
                                                        std::map<std::string, std::string> env_overrides) {
  // Overload resolution picks the six-argument version by the added deadline, here 20 s.
  protocol::ServerMsg msg = co_await hydrate_live_child(before_byte, std::move(driver), running, std::move(session_id),
                                                        std::move(env_overrides), kLiveHydrateDeadline);
  co_return msg;
}

}  // namespace hydrate
