/*
 * Answers the store requests of a connection and keeps watch on the store while it has
 * subscribers. The snapshot, apply and migrate handlers share one path: admit checks the
 * preconditions, the store work runs on the blocking pool, its outcome is mapped to one message,
 * and reply queues that message. A revision made by apply or cut-over is announced after the
 * answer, by a guard object, while an import is announced by the store itself. Subscribing starts
 * a forwarder for the connection and, through start_store_watch, the polling loop that goes idle
 * when the subscriber count falls to zero.
 */
#include "engine/server/requests/store_requests.hpp"

#include <exception>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/cutover/cutover.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/requests/forwarders.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_core/file.hpp"
#include "kit/io_error.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Counted in bytes, not characters, and inclusive: 128 passes, 129 is refused.
constexpr std::size_t kMaxRequestIdBytes = 128;
// Request ids that begin with this are refused when they come from a connection.
constexpr std::string_view kEngineRequestPrefix = "vantory-";
// The spacing of the due times in store_watch, not a pause after each check.
constexpr std::chrono::milliseconds kStoreWatchPeriod{500};

// Written after err= when the blocking job itself failed.
constexpr std::string_view kJobFailed = "panicked";

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Takes the connection by reference, so the caller must await it at once and keep the handle in
// its own frame until then. No agent id is passed, as store answers belong to no agent.
asio::awaitable<void> reply(protocol::ServerMsg msg, const ConnHandle& conn) {
  // A reply that cannot be delivered (closed queue, stall) is lost; the stall
  // has torn the connection down already.
  (void)co_await send_to_conn(std::move(msg), conn, std::nullopt);
}

// The two preconditions every store request shares; the store when both hold.
// The refusal has been sent when the answer is null.
asio::awaitable<std::shared_ptr<store::Handle>> admit(const Shared& shared, const std::string& request_id,
                                                      const ConnHandle& conn) {
  // The store is checked before the id, so without a store even a malformed id gets the
  // bad-envelope answer.
  std::shared_ptr<store::Handle> store = store_handle(shared);
  if (!store) {
    co_await send_bad_envelope(conn);
    co_return nullptr;
  }
  if (!check_request_id(request_id)) {
    // The refusal does not repeat the offending id, which may be of any length or content.
    protocol::ServerMsg refusal = error_msg("badRequest", "bad requestId");
    co_await reply(std::move(refusal), conn);
    co_return nullptr;
  }
  co_return store;
}

// An apply job's outcome with the revision held after it (for the log line of
// a refusal), both read on the blocking pool.
struct ApplyResult {
  store::ApplyOutcome outcome;
  // Filled for a refusal only; the applied and conflict outcomes carry their own revision.
  std::optional<std::uint64_t> revision;
};

// Joins several lambdas into one visitor for std::visit. An alternative no lambda accepts fails to
// compile, unless the set holds a generic lambda; an exact lambda wins over a generic one.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The cut-over mode of storeMigrate: the cut-over logs its own steps; this
// answers, then announces the revision, which the cut-over does not.
asio::awaitable<void> run_cutover(protocol::StoreMigrate request, std::shared_ptr<store::Handle> store,
                                  const ConnHandle& conn) {
  // Refers into the request in this coroutine's frame. It stays valid because the source is copied
  // below and only the identities are moved out.
  const std::string& id = request.request_id;
  using Result = std::expected<store::cutover::CutoverReport, store::cutover::CutoverError>;
  // Two levels of failure: an empty optional means the job threw, a filled one holds the
  // cut-over's own report or error.
  std::optional<Result> result;
  try {
    // The job owns all it uses, so it does not depend on this coroutine's frame while it runs on
    // another thread. The time is taken here, before the job waits for a pool thread.
    auto job = [store, source = std::filesystem::path(request.source),
                identities = std::move(request.git_identities), at = store::now_ms()] {
      return store::cutover::run(*store, source, identities, at);
    };
    result = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    // Reported below as a failed job.
  }

  protocol::ServerMsg answer;
  std::optional<std::uint64_t> revision;
  if (!result) {
    // An exception brings no error object to derive a step from, so the letter is fixed.
    answer = error_msg("cutoverFailed", fmt::format("requestId={} reason=panicked step=a", id));
  } else if (*result) {
    // Set on success alone; while it is empty the guard below announces nothing.
    revision = (*result)->revision;
    answer = protocol::StoreApplied{id, *revision};
  } else {
    const store::cutover::CutoverError& error = result->error();
    const char step = store::cutover::step_letter(store::cutover::step_of(error));
    const std::string_view reason = store::cutover::reason_of(error);
    // The two named alternatives get error codes of their own, and the generic lambda gathers the
    // rest under cutoverFailed. The reason and step are worked out from the whole error
    // beforehand, since the lambdas see just its detail.
    answer = std::visit(
        Overloaded{
            [&](const store::cutover::AlreadyMigrated&) {
              return error_msg("alreadyMigrated", fmt::format("requestId={} reason=alreadyMigrated", id));
            },
            [&](const store::cutover::Refused&) {
              return error_msg("migrateRefused", fmt::format("requestId={} reason={} step={}", id, reason, step));
            },
            [&](const auto&) {
              return error_msg("cutoverFailed", fmt::format("requestId={} reason={} step={}", id, reason, step));
            },
        },
        error.detail);
  }
  // Announced on every way out, also when this task is dropped mid-reply.
  struct AnnounceAfter {
    // A reference of its own, so the store still exists when the destructor runs.
    std::shared_ptr<store::Handle> store;
    std::optional<std::uint64_t> revision;
    ~AnnounceAfter() {
      if (revision) store->announce_applied(*revision);
    }
  } announce_after{store, revision};
  // The guard is destroyed after this await, which puts the announcement behind the answer.
  co_await reply(std::move(answer), conn);
}

}  // namespace

// An empty id fails, and so does one of more than 128 bytes or with the reserved prefix. The
// prefix is compared with regard to case, and only at the start: the same text further in is
// allowed.
bool check_request_id(std::string_view request_id) {
  return !request_id.empty() && request_id.size() <= kMaxRequestIdBytes &&
         !request_id.starts_with(kEngineRequestPrefix);
}

// ---- storeSnapshot ---------------------------------------------------------------

asio::awaitable<void> handle_store_snapshot(std::string request_id, ConnHandle conn, std::shared_ptr<Shared> shared) {
  const std::shared_ptr<store::Handle> store = co_await admit(*shared, request_id, conn);
  if (!store) co_return;

  // Started before the job is handed over, so took_ms includes the wait for a pool thread as well
  // as the read.
  const auto start = std::chrono::steady_clock::now();
  // Starts out as a failed job: if the await throws, this value is left in place and the one error
  // branch below serves both kinds of failure.
  std::expected<store::Snapshot, std::string> snapshot = std::unexpected(std::string(kJobFailed));
  try {
    auto job = [store]() -> std::expected<store::Snapshot, std::string> {
      auto got = store->snapshot();
      // Only the name of the error kind leaves the job; it goes to the log, while the requester
      // gets a general sentence.
      if (!got) return std::unexpected(std::string(kit::kind_name(got.error())));
      return std::move(*got);
    };
    snapshot = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    // Reported below as a failed read.
  }

  protocol::ServerMsg answer;
  if (!snapshot) {
    enginelog::warn("store_snapshot", fmt::format("outcome=failed err={}", snapshot.error()));
    answer = error_msg("storeIo", fmt::format("requestId={} the store cannot be read", request_id));
  } else {
    enginelog::info("store_snapshot", fmt::format("revision={} took_ms={}", snapshot->revision, ms_since(start)));
    // The request id is moved here, at its last use; the failure branch above still needs it for
    // its text.
    answer = protocol::StoreState{std::move(request_id), snapshot->revision, std::move(snapshot->store)};
  }
  co_await reply(std::move(answer), conn);
}

// ---- storeApply --------------------------------------------------------------------

asio::awaitable<void> handle_store_apply(std::string request_id, std::optional<std::uint64_t> expect_revision,
                                         std::vector<json::Value> ops, ConnHandle conn,
                                         std::shared_ptr<Shared> shared) {
  const std::shared_ptr<store::Handle> store = co_await admit(*shared, request_id, conn);
  if (!store) co_return;

  const auto start = std::chrono::steady_clock::now();
  // Taken before ops is moved into the job; afterwards the vector could no longer be relied on for
  // the log lines.
  const std::size_t op_count = ops.size();
  std::optional<ApplyResult> result;
  try {
    auto job = [store, expect_revision, ops = std::move(ops)] {
      // The store is told not to announce, because the guard further down does so once the answer
      // is queued. Announcing in both places would notify subscribers twice.
      ApplyResult done{store->apply(expect_revision, ops, /*announce_now=*/false), std::nullopt};
      // Read by a second call after the apply, still on the pool, and used for the log line only.
      if (std::holds_alternative<store::Refused>(done.outcome)) done.revision = store->current_revision();
      return done;
    };
    result = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    // Reported below as a failed write.
  }
  // Fixed once, so the time of building and queuing the answer is not counted in it.
  const std::uint64_t took_ms = ms_since(start);

  // An applied revision is announced after the answer is queued, so that the
  // requester hears storeApplied before its own storeChanged; subscribers
  // learn it whether or not the answer gets through.
  const auto io_failure = [&](std::string_view err) -> protocol::ServerMsg {
    // Shared by a job that threw and a store that reported an I/O error. It writes the log line as
    // well as making the answer, so it must run once per request.
    enginelog::warn("store_apply", fmt::format("ops={} revision=- outcome=failed reason=io err={} took_ms={}", op_count,
                                               err, took_ms));
    return error_msg("storeIo", fmt::format("requestId={} reason=io the store cannot be written", request_id));
  };
  if (!result) {
    protocol::ServerMsg failed = io_failure(kJobFailed);
    co_await reply(std::move(failed), conn);
    co_return;
  }

  // The lambdas name their return type because std::visit needs the same type from each, and
  // StoreApplied alone would be a different one.
  protocol::ServerMsg answer = std::visit(
      Overloaded{
          [&](const store::Applied& applied) -> protocol::ServerMsg {
            enginelog::info("store_apply", fmt::format("ops={} revision={} outcome=ok reason=- took_ms={}", op_count,
                                                       applied.revision, took_ms));
            return protocol::StoreApplied{request_id, applied.revision};
          },
          [&](const store::Conflict& conflict) -> protocol::ServerMsg {
            enginelog::info("store_apply",
                            fmt::format("ops={} revision={} outcome=conflict reason=revisionMismatch took_ms={}",
                                        op_count, conflict.current, took_ms));
            // A caller that expected revision 4 while the store is at 6 reads expected=4
            // current=6. Without an expectation a dash is printed.
            return error_msg("storeConflict",
                             fmt::format("requestId={} reason=revisionMismatch expected={} current={}", request_id,
                                         expect_revision ? std::to_string(*expect_revision) : std::string("-"),
                                         conflict.current));
          },
          [&](const store::Refused& refused) -> protocol::ServerMsg {
            // The outcome itself has no current revision, so the one read in the job is logged, or
            // a dash if there was none.
            enginelog::info("store_apply",
                            fmt::format("ops={} revision={} outcome=invalid reason={} op={} took_ms={}", op_count,
                                        result->revision ? std::to_string(*result->revision) : std::string("-"),
                                        refused.code, refused.index, took_ms));
            return error_msg("storeOpInvalid",
                             fmt::format("requestId={} reason={} op={}", request_id, refused.code, refused.index));
          },
          [&](const store::Io& io) -> protocol::ServerMsg { return io_failure(kit::kind_name(io.kind)); },
      },
      result->outcome);
  // Announced on every way out, also when this task is dropped mid-reply.
  struct AnnounceAfter {
    std::shared_ptr<store::Handle> store;
    std::optional<std::uint64_t> revision;
    ~AnnounceAfter() {
      if (revision) store->announce_applied(*revision);
    }
  } announce_after{store, std::nullopt};
  // Filled before the reply is awaited, so that dropping the task during the reply still
  // announces. A conflict, refusal or I/O error leaves it empty and nothing is announced.
  if (const auto* applied = std::get_if<store::Applied>(&result->outcome)) announce_after.revision = applied->revision;
  co_await reply(std::move(answer), conn);
}

// ---- storeMigrate ------------------------------------------------------------------

asio::awaitable<void> handle_store_migrate(protocol::StoreMigrate request, ConnHandle conn,
                                           std::shared_ptr<Shared> shared) {
  const std::shared_ptr<store::Handle> store = co_await admit(*shared, request.request_id, conn);
  if (!store) co_return;
  // Refers into request. The import path moves only the identities out, so it stays valid there;
  // the cut-over path moves the whole request and must not use it afterwards.
  const std::string& id = request.request_id;

  const bool import = request.mode == "import";
  std::optional<std::string_view> bad_request;
  // The mode is judged first, so a request with both an unknown mode and a bad source reports
  // badMode.
  if (!import && request.mode != "cutover") {
    bad_request = "badMode";
  } else if (request.source.empty() || !request.source.starts_with('/')) {
    // Only an absolute path is accepted: /data/x passes, data/x and an empty source do not.
    bad_request = "badSource";
  }
  if (bad_request) {
    protocol::ServerMsg refusal = error_msg("migrateRefused", fmt::format("requestId={} reason={}", id, *bad_request));
    co_await reply(std::move(refusal), conn);
    co_return;
  }

  if (!import) {
    // The connection goes by reference, which holds because this frame stays suspended until the
    // cut-over task has ended.
    co_await run_cutover(std::move(request), store, conn);
    co_return;
  }

  // Stays empty if the job throws, and that is then answered like an I/O failure.
  std::optional<store::MigrateOutcome> outcome;
  try {
    // Source and mode are copied into the job, so request remains usable here for the answer.
    auto job = [store, job_request = store::MigrateRequest{request.source, request.mode,
                                                           std::move(request.git_identities)}] {
      return store->migrate(job_request);
    };
    outcome = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    // Reported below as a failed job.
  }

  // The store announced a migrated revision itself, under its lock.
  const auto io_failure = [&](std::string_view err) -> protocol::ServerMsg {
    enginelog::warn("store_migrate", fmt::format("mode=import outcome=failed err={}", err));
    return error_msg("storeIo", fmt::format("requestId={} reason=io the store cannot be written", id));
  };
  protocol::ServerMsg answer;
  if (!outcome) {
    answer = io_failure(kJobFailed);
  } else {
    answer = std::visit(
        Overloaded{
            [&](const store::Migrated& done) -> protocol::ServerMsg {
              enginelog::info("store_migrate_applied",
                              fmt::format("mode=import revision={} projects={} threads={}", done.revision,
                                          done.counts.projects, done.counts.threads));
              return protocol::StoreApplied{id, done.revision};
            },
            [&](const store::AlreadyMigrated&) -> protocol::ServerMsg {
              // A constant line: nothing was imported, so the count fields hold dashes and keep
              // their place.
              enginelog::info("store_migrate",
                              "mode=import outcome=alreadyMigrated reason=- projects=- threads=- took_ms=0");
              return error_msg("alreadyMigrated", fmt::format("requestId={} reason=alreadyMigrated", id));
            },
            [&](const store::MigrateRefused& refused) -> protocol::ServerMsg {
              enginelog::info("store_migrate_refused", fmt::format("mode=import reason={}", refused.code));
              return error_msg("migrateRefused", fmt::format("requestId={} reason={}", id, refused.code));
            },
            [&](const store::Io& io) -> protocol::ServerMsg { return io_failure(kit::kind_name(io.kind)); },
        },
        *outcome);
  }
  co_await reply(std::move(answer), conn);
}

// ---- storeSubscribe and the store watch ----------------------------------------------

asio::awaitable<void> store_subscribe(std::shared_ptr<Shared> shared, ConnHandle conn,
                                      asio::any_io_executor executor) {
  // Checked here and not through admit, because a subscription has no request id to judge.
  std::shared_ptr<store::Handle> store = store_handle(*shared);
  if (!store) {
    co_await send_bad_envelope(conn);
    co_return;
  }
  // Taken before the connection counts as subscribed, so that no change made
  // in between is missed.
  runtime::BroadcastReceiver<std::uint64_t> changes = store->subscribe_changes();
  // Returning here drops the receiver just taken, so a repeated subscribe leaves nothing behind.
  if (!store->add_subscriber(conn->id())) co_return;  // subscribed before: one forwarder is enough
  // The watch outlives this connection: it runs on the engine's shared
  // io_context when there is one, not on the connection's loop.
  boost::asio::io_context* const* engine_io = shared->io.get();
  // Without an engine context the watch falls back to the executor passed in.
  start_store_watch(store, engine_io != nullptr ? asio::any_io_executor((*engine_io)->get_executor()) : executor);
  // Both this receiver and the id are read before conn is moved. The order in which call arguments
  // are evaluated is unspecified, so reading them inside the call could find conn already emptied.
  runtime::WatchReceiver<bool> closed = conn->closed_receiver();
  const std::uint64_t subscriber = conn->id();
  asio::co_spawn(executor,
                 store_change_forwarder(std::move(changes), std::move(closed), subscriber, std::move(store),
                                        std::move(conn)),
                 asio::detached);
}

void start_store_watch(const std::shared_ptr<store::Handle>& store, const asio::any_io_executor& executor) {
  // The null test must come first. A false from mark_watch_started ends the call, which keeps
  // later subscribers from starting another loop.
  if (!store || !store->mark_watch_started()) return;
  asio::co_spawn(executor, store_watch(kStoreWatchPeriod, store), asio::detached);
}

// Two phases in an endless outer loop: wait for a subscriber, then check on a schedule until the
// count is zero again. It ends when the count channel closes or the store can no longer be locked.
asio::awaitable<void> store_watch(std::chrono::milliseconds period, std::shared_ptr<store::Handle> store) {
  runtime::WatchReceiver<std::uint64_t> count = store->subscriber_count().subscribe();
  // The watch must not keep the store alive: the count channel closes with it.
  const std::weak_ptr<store::Handle> weak = store;
  // A coroutine parameter lives as long as the frame, so this reference has to be dropped by hand
  // or the loop would hold the store for good.
  store.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    // Idle until someone subscribes.
    for (;;) {
      // Marks the count as seen, so the wait below wakes for a newer change and not for the value
      // just read.
      if (count.get_and_mark() != 0) break;
      if (count.closed()) co_return;
      (void)co_await runtime::next_change(count);
    }

    // The first check at once; a check that overruns its period is followed
    // by the ticks that fell due meanwhile, one after another.
    auto due = std::chrono::steady_clock::now();
    timer.expires_at(due);
    for (;;) {
      // Whichever finishes first wins and the other wait is cancelled. Index 0 is the timer, index
      // 1 a change of the count, whose inner optional is empty once the channel has closed.
      std::variant<std::monostate, std::optional<std::uint64_t>> woke =
          co_await (timer.async_wait(asio::use_awaitable) || runtime::next_change(count));
      if (const auto* changed = std::get_if<1>(&woke)) {
        if (!*changed) co_return;   // the store is gone
        if (**changed == 0) break;  // the last subscriber left
        // With a check due at 1,000 ms and a second subscriber arriving at 700, the loop waits
        // again and still checks at 1,000.
        continue;                   // the timer keeps its due time
      }
      // Held for the length of one check; a failed lock means the last owner has gone.
      std::shared_ptr<store::Handle> target = weak.lock();
      if (!target) co_return;
      auto check = [target] {
        // An exception let through would come out of the await below, leave both loops and end the
        // watch.
        try {
          target->refresh_check();
        } catch (...) {
          // The next tick checks again.
        }
      };
      co_await runtime::blocking(std::move(check));
      // Released before the next wait; kept across it, this reference would hold the store alive
      // between checks.
      target.reset();
      // Advances from the due time, not from now, so the schedule does not drift. If the check due
      // at 0 ends at 1,200 ms, those due at 500 and 1,000 follow at once and, if they are quick,
      // the one at 1,500 is waited for.
      due += period;
      timer.expires_at(due);
    }
  }
}

}  // namespace server
