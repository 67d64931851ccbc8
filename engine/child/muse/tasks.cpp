#include "engine/child/muse/tasks.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/journal_tail.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "engine/wire/muse.hpp"
#include "kit/clock.hpp"
#include "runtime/blocking.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `task` on `io`; a failure inside it (never expected) is logged as
// WARN <name>_failed, not rethrown.
void spawn_task(asio::io_context& io, std::string_view name, std::string agent_id, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [name = std::string(name), agent = std::move(agent_id)](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = enginelog::value(ex.what());
    } catch (...) {
    }
    enginelog::warn(name + "_failed", fmt::format("agent={} err={}", enginelog::value(agent), what));
  });
}

bool has_pending(const MuseState& state, PendingKind::Tag tag) {
  return std::any_of(state.requests.begin(), state.requests.end(),
                     [tag](const auto& entry) { return entry.second.tag == tag; });
}

bool reaped(const MuseSession& session) { return session.child.reaped->copy(); }

// What a periodic pass decided about its loop.
enum class Next { again, end };

// Hand-shake deadline.
asio::awaitable<void> run_start_deadline(MuseSessionPtr session, std::chrono::milliseconds deadline) {
  co_await sleep_for(deadline);
  // Tests Starting (and that it is not a reload of a session that ran) in the
  // same hold of the driver lock that fails it: a session reply that takes
  // the lock first wins.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  muse_first_handshake_failed(*session, "museHandshakeFailed",
                              fmt::format("muse serve did not start a session within {} s", seconds));
}

// One turn probe pass, under the driver lock.
Next probe_pass(MuseSession& session, std::chrono::milliseconds silence) {
  return session.state.with([&](MuseState& state) {
    if (is_starting(state.phase)) return Next::again;
    if (is_failed(state.phase)) return Next::end;
    const bool in_flight = state.turn_active || session.child.turn->copy().has_value();
    if (!in_flight || state.unloaded) return Next::again;
    const std::uint64_t now = kit::now_ms();
    const std::uint64_t last = session.child.last_output_ms->load();
    const std::uint64_t silent_ms = now > last ? now - last : 0;
    if (silent_ms < static_cast<std::uint64_t>(silence.count())) return Next::again;
    if (has_pending(state, PendingKind::Tag::TurnProbe)) return Next::again;
    const std::optional<std::string> session_id = session.child.session_id->copy();
    if (!session_id) return Next::again;

    state.activity = false;
    enginelog::info("muse_turn_probe", fmt::format("{} silent_ms={}", log_agent(session), silent_ms));
    std::string id = muse_next_request_id(session);
    std::string line = wire::muse::session_read_brief(id, *session_id);
    state.requests[id] = PendingKind{PendingKind::Tag::TurnProbe};
    if (push_stdin_line_unbudgeted(session.child.stdin_queue, std::move(line)) != PushOutcome::Sent) {
      state.requests.erase(id);
      enginelog::debug("muse_turn_probe_unsent", log_agent(session));
    }
    return Next::again;
  });
}

asio::awaitable<void> run_turn_probe(std::weak_ptr<MuseSession> weak, std::chrono::milliseconds tick,
                                     std::chrono::milliseconds silence) {
  for (;;) {
    co_await sleep_for(tick);
    const MuseSessionPtr session = weak.lock();
    if (!session || reaped(*session)) co_return;
    if (probe_pass(*session, silence) == Next::end) co_return;
  }
}

// One usage poll pass, under the driver lock.
Next usage_pass(MuseSession& session) {
  return session.state.with([&](MuseState& state) {
    if (is_starting(state.phase)) return Next::again;
    if (is_failed(state.phase)) return Next::end;
    if (!state.workflow || has_pending(state, PendingKind::Tag::UsagePoll)) return Next::again;
    if (!muse_usage_read(session, state, PendingKind::Tag::UsagePoll)) {
      enginelog::debug("muse_usage_poll_unsent", log_agent(session));
    }
    return Next::again;
  });
}

asio::awaitable<void> run_usage_poll(std::weak_ptr<MuseSession> weak, std::chrono::milliseconds interval) {
  for (;;) {
    co_await sleep_for(interval);
    const MuseSessionPtr session = weak.lock();
    if (!session || reaped(*session)) co_return;
    if (usage_pass(*session) == Next::end) co_return;
  }
}

asio::awaitable<void> run_mirror(std::weak_ptr<MuseSession> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    MuseSessionPtr session = weak.lock();
    if (!session || reaped(*session)) co_return;
    // Most passes find no mirror: they cost no trip to the blocking pool.
    const bool mirroring = session->mirror.with([](const std::optional<MirrorState>& m) { return m.has_value(); });
    if (!mirroring) continue;
    auto job = [session] { return muse_mirror_read(*session); };
    std::vector<json::Value> messages = co_await runtime::blocking(std::move(job));
    muse_mirror_deliver(*session, std::move(messages));
  }
}

}  // namespace

CommandResult<void> muse_usage_read(MuseSession& session, MuseState& state, PendingKind::Tag kind) {
  std::string id = muse_next_request_id(session);
  std::string line = wire::jsonrpc::request(id, "usage/read", json::Value(json::Object()));
  state.requests[id] = PendingKind{kind};
  if (push_stdin_line_unbudgeted(session.child.stdin_queue, std::move(line)) != PushOutcome::Sent) {
    state.requests.erase(id);
    return plain_error(kStdinClosedText);
  }
  return {};
}

void muse_start_deadline(asio::io_context& io, MuseSessionPtr session, std::chrono::milliseconds deadline) {
  std::string agent = session->agent_id;
  spawn_task(io, "muse_start_deadline", std::move(agent), run_start_deadline(std::move(session), deadline));
}

void muse_turn_probe(asio::io_context& io, std::weak_ptr<MuseSession> session, std::chrono::milliseconds tick,
                     std::chrono::milliseconds silence) {
  std::string agent;
  if (const MuseSessionPtr s = session.lock()) agent = s->agent_id;
  spawn_task(io, "muse_turn_probe", std::move(agent), run_turn_probe(std::move(session), tick, silence));
}

void muse_usage_poll(asio::io_context& io, std::weak_ptr<MuseSession> session, std::chrono::milliseconds interval) {
  std::string agent;
  if (const MuseSessionPtr s = session.lock()) agent = s->agent_id;
  spawn_task(io, "muse_usage_poll", std::move(agent), run_usage_poll(std::move(session), interval));
}

void muse_mirror(asio::io_context& io, std::weak_ptr<MuseSession> session, std::chrono::milliseconds period) {
  std::string agent;
  if (const MuseSessionPtr s = session.lock()) agent = s->agent_id;
  spawn_task(io, "muse_mirror", std::move(agent), run_mirror(std::move(session), period));
}

void muse_start_tasks(asio::io_context& io, const MuseSessionPtr& session) {
  muse_start_deadline(io, session, session->start_deadline);
  muse_usage_poll(io, session, session->usage_poll_interval);
  muse_turn_probe(io, session, session->probe_tick, session->probe_silence);
  muse_mirror(io, session, session->mirror_period);
}

std::vector<json::Value> muse_mirror_read(MuseSession& session) {
  return session.mirror.with([](std::optional<MirrorState>& mirror) {
    std::vector<json::Value> messages;
    if (!mirror) return messages;
    const std::string lines = journal_tail_read(mirror->tail);
    if (!lines.empty()) messages = muse_journal::mirror_frames(mirror->translation, lines);
    return messages;
  });
}

void muse_mirror_deliver(MuseSession& session, std::vector<json::Value> messages) {
  if (messages.empty()) return;
  // Mirrored activity counts as output for the turn probe.
  session.child.last_output_ms->store(kit::now_ms());
  enginelog::debug("muse_mirror", fmt::format("{} frames={}", log_agent(session), messages.size()));
  for (json::Value& message : messages) {
    muse_dispatch(session, std::make_shared<const json::Value>(std::move(message)), true);
  }
}

}  // namespace child
