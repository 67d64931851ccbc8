/*
 * Turns replies and notices about a running Muse session into changes of the engine's own state
 * and broadcasts to its clients. Each handler decides and updates under a lock, then logs and
 * broadcasts after the lock is released. The turn probe and a closed session both lead to the same
 * reconciliation, which ends a turn at most once because it tests and clears the turn in one hold.
 * A refused turn may instead start a repair, which marks the child as gone and withholds the
 * reply.
 */
#include "engine/child/muse/handlers.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/status.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/muse_journal.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "engine/wire/muse.hpp"
#include "json/members.hpp"

namespace child {
// Its own namespace: the library's units may be compiled as one.
namespace muse_handlers_impl {
namespace {

void publish_event(const MuseSession& session, json::Value payload) {
  muse_broadcast(session, protocol::Event{std::make_shared<const json::Value>(std::move(payload))});
}

// These words go into the log only. An unknown value leaves the switch and is written as None.
std::string_view idle_word(wire::muse::Idle idle) {
  switch (idle) {
    case wire::muse::Idle::idle:
      return "Some(true)";
    case wire::muse::Idle::busy:
      return "Some(false)";
    case wire::muse::Idle::unknown:
      break;
  }
  return "None";
}

// Two absent members count as equal, an absent and a present one as different. The first test is
// also what allows `b` to be dereferenced.
bool same_member(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Whether a usage notification's windows differ from the stored one's. A
// message without windows changes nothing; the first with any does.
bool usage_changed(const std::optional<UsageWindows>& next, const std::optional<json::Value>& stored) {
  if (!next || (!next->window && !next->weekly)) return false;
  // Having nothing to compare with counts as a change, and so does a stored message whose windows
  // cannot be read.
  if (!stored) return true;
  const auto before = usage_windows(*stored);
  if (!before) return true;
  return !same_member(next->window, before->window) || !same_member(next->weekly, before->weekly);
}

// A null `error` means accepted; otherwise the error object is copied in so that clients can show
// the cause.
json::Value cancel_notification(const std::string& run_id, const json::Value* error) {
  json::Object params;
  params["workflowRunId"] = run_id;
  params["status"] = error != nullptr ? "refused" : "accepted";
  if (error != nullptr) params["error"] = *error;
  return wire::jsonrpc::notification("vantory/workflowCancel", json::Value(std::move(params)));
}

}  // namespace
}  // namespace muse_handlers_impl

void muse_turn_probe_reply(MuseSession& session, const json::Value& reply) {
  if (const auto code = wire::jsonrpc::error_code(reply)) {
    // Muse has unloaded the session: the probe's answer says so as a closing would.
    if (*code == -32024) {
      muse_session_closed(session);
    } else if (enginelog::debug_enabled()) {
      enginelog::debug("muse_turn_probe_failed", fmt::format("{} code={}", log_agent(session), *code));
    }
    return;
  }
  // The flag is read on its own and the lock released, because muse_reconcile_turn takes the same
  // lock.
  const bool quiet = session.state.with([](const MuseState& s) { return !s.activity; });
  const wire::muse::Idle idle = wire::muse::session_idle(reply);
  // Idle alone is not enough: with activity since the probe, the answer may describe a moment
  // before a turn went on, and ending it would cut off a live turn.
  if (idle == wire::muse::Idle::idle && quiet) {
    muse_reconcile_turn(session, "host_idle");
    return;
  }
  if (enginelog::debug_enabled()) {
    enginelog::debug("muse_turn_probe", fmt::format("{} idle={} quiet={}", log_agent(session),
                                                    muse_handlers_impl::idle_word(idle), quiet));
  }
}

void muse_usage_poll_reply(MuseSession& session, const json::Value& reply) {
  const json::Value* result = json::member(reply, "result");
  // Covers an error as well as a reply with neither member; the latter is logged with code 0.
  if (result == nullptr) {
    if (enginelog::debug_enabled()) {
      enginelog::debug("muse_usage_poll_failed", fmt::format("{} code={}", log_agent(session),
                                                             wire::jsonrpc::error_code(reply).value_or(0)));
    }
    return;
  }
  json::Value usage = wire::jsonrpc::notification("vantory/usage", *result);
  const auto windows = usage_windows(usage);
  // Comparing and storing share one hold, and the comparison comes first: once stored, the new
  // figures would be compared with themselves and never differ. The figures are stored even when
  // nothing is broadcast.
  const bool changed = session.status.with([&](MuseStatus& status) {
    const bool differs = muse_handlers_impl::usage_changed(windows, status.usage);
    muse_remember_status(status, usage);
    return differs;
  });
  if (enginelog::debug_enabled()) {
    enginelog::debug("muse_usage_poll", fmt::format("{} changed={}", log_agent(session), changed));
  }
  if (changed) muse_handlers_impl::publish_event(session, std::move(usage));
}

void muse_reconcile_turn(MuseSession& session, std::string_view reason) {
  // Takes the state lock first and the turn lock inside it; code that needs both must keep this
  // order to avoid a deadlock.
  const bool open = session.state.with([&](MuseState& s) {
    return session.child.turn->with([&](std::optional<std::uint64_t>& turn) {
      // Either sign of an open turn is enough, and both are cleared together. A second call finds
      // neither and returns, so clients get one completion per turn.
      if (!s.turn_active && !turn) return false;
      s.turn_active = false;
      turn.reset();
      return true;
    });
  });
  if (!open) return;
  enginelog::warn("muse_turn_reconciled",
                  fmt::format("{} reason={}", log_agent(session), enginelog::value(reason)));
  const auto session_id = muse_session_id(session);
  json::Object params;
  params["sessionId"] = session_id ? json::Value(*session_id) : json::Value(nullptr);
  params["terminal"] = "completed";
  // Marks the notification as made by the engine and says why; Muse itself did not report this
  // end.
  params["vantoryReconciled"] = reason;
  // The turn is over: so is any reply it was writing.
  if (session.child.in_flight) end_in_flight(*session.child.in_flight);
  muse_handlers_impl::publish_event(session, wire::jsonrpc::notification("turn/completed", json::Value(std::move(params))));
  muse_broadcast(session, protocol::TurnIdle{});
}

void muse_session_closed(MuseSession& session) {
  const bool closed = session.state.with([](MuseState& s) {
    // Test and set happen in one hold, so a repeated notice of the closing is neither logged nor
    // acted on again.
    if (!is_running(s.phase) || s.unloaded) return false;
    s.unloaded = true;
    return true;
  });
  if (!closed) return;
  enginelog::info("muse_session_closed", log_agent(session));
  muse_reconcile_turn(session, "session_closed");
}

void muse_workflow_cancel_reply(MuseSession& session, const std::string& request_id, const json::Value& reply) {
  const std::string run_id = session.state.with([&](MuseState& s) {
    // Looking up and removing are one step, so the entry cannot pile up or be answered twice. An
    // id that is not on file gives an empty run id, and the notification is still sent.
    auto node = s.cancels.extract(request_id);
    return node ? std::move(node.mapped()) : std::string();
  });
  const std::string run = enginelog::value(run_id);
  if (const auto code = wire::jsonrpc::error_code(reply)) {
    enginelog::warn("muse_workflow_cancel_failed",
                    fmt::format("{} run={} code={}", log_agent(session), run, *code));
    enginelog::warn("muse_command_failed",
                    fmt::format("{} method=workflow/cancel code={} shown=true reason={}", log_agent(session), *code,
                                enginelog::value(wire::muse::error_code(reply))));
    muse_handlers_impl::publish_event(session,
                                      muse_handlers_impl::cancel_notification(run_id, json::member(reply, "error")));
    return;
  }
  // The status is used for the log only: a reply without an error code is published as accepted
  // whatever it says.
  std::string status = "-";
  if (const json::Value* result = json::member(reply, "result")) {
    if (auto s = json::string_member(*result, "status")) status = enginelog::value(*s);
  }
  enginelog::info("muse_command_ack",
                  fmt::format("{} method=workflow/cancel status={}", log_agent(session), status));
  muse_handlers_impl::publish_event(session, muse_handlers_impl::cancel_notification(run_id, nullptr));
}

bool muse_begin_repair(MuseSession& session, const json::Value& reply) {
  const auto mismatch = wire::muse::clear_entry_mismatch(reply);
  if (!mismatch) return false;
  const auto& [sequence, call_id] = *mismatch;
  const auto session_id = muse_session_id(session);
  std::optional<std::filesystem::path> journal;
  // Needs both the session id and the data directory. Without a journal there is nothing to
  // repair, and returning false lets the refusal take its normal course.
  if (session_id && session.data_root) journal = muse_journal::session_journal(*session.data_root, *session_id);
  if (!journal) {
    enginelog::warn("muse_clear_repair",
                    fmt::format("{} sequence={} outcome=no_journal", log_agent(session), sequence));
    return false;
  }
  // The exchange lets just one caller start the repair; later ones see `stopping` already set.
  const bool first = session.state.with([](MuseState& s) { return !std::exchange(s.stopping, true); });
  // A repair is under way already: its child's messages are withheld too.
  if (!first) return true;
  enginelog::warn("muse_clear_repair", fmt::format("{} sequence={} step=stopping", log_agent(session), sequence));
  // Set before the child is marked gone, so that code reacting to that mark already finds the exit
  // expected.
  session.child.expected_exit->store(true);
  mark_gone(session.child.gone);
  // The hook may be unset; the child is then still marked gone and the reply still withheld.
  if (session.start_repair) {
    session.start_repair(MuseRepairJob{.agent_id = session.agent_id,
                                       .journal = std::move(*journal),
                                       .call_id = call_id,
                                       .sequence = sequence,
                                       .withheld = reply,
                                       .pid = session.pid,
                                       .child = session.child,
                                       .signal_filter = session.signal_filter});
  }
  return true;
}

}  // namespace child
