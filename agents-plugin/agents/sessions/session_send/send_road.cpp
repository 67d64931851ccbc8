/*
 * Takes a user's message to an agent's thread and keeps the stored agent in step with it. A send
 * first passes the host's refusal and the wait for its engine, then holds the agent's permission
 * gate while a child with an outdated launch posture is replaced and the message goes out. An
 * agent whose target is not yet locked takes a longer path that claims ownership and saves the
 * lock before sending, and undoes the lock if the send fails. Locks are taken in the order
 * permission gate, lifecycle lock, spawn guard. Sends with a message id are noted in the shared
 * send book, and a successful send ends with an activity stamp.
 */
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"
#include "agents-plugin/workspace_store/app_store/handoff.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

using enginelog::value;

// A failure text up to its first ":".
std::string sr_reason(std::string_view text) { return std::string(text.substr(0, text.find(':'))); }

// Applies `change` to the agent in a copy of the guarded workspace, saves the
// copy and installs it; the display text of the failure otherwise.
template <class Change>
std::expected<void, std::string> sr_write_agent(store::Backend& store, std::string_view project_id,
                                                std::string_view agent_id, Change change) {
  // The guard lives until the function returns, so the copy, the change, the save and a possible
  // restore all happen under one write lock.
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  // Lookups and the change work on the copy, so a missing project or agent returns with the
  // guarded workspace untouched.
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (!project) return std::unexpected(std::string(send_text::kProjectNotFound));
  const auto agent = workspace::agent_position(project->agents, agent_id);
  if (!agent) return std::unexpected(std::string(send_text::kAgentNotFound));
  change(project->agents[*agent]);
  // save writes what the guard holds: put the copy there, and the record as
  // it was back when the save fails, so memory only holds what was saved.
  workspace::Workspace before = std::exchange(guard->workspace(), std::move(copy));
  if (auto saved = store::save(*guard); !saved) {
    guard->workspace() = std::move(before);
    return std::unexpected(saved.error().text());
  }
  return {};
}

std::expected<void, std::string> sr_set_target_locked(store::Backend& store, std::string_view project_id,
                                                      std::string_view agent_id, bool on) {
  return sr_write_agent(store, project_id, agent_id, [on](workspace::Agent& a) { a.target_locked = on; });
}

// The full-autonomy mode of a harness.
std::string_view sr_full_autonomy_mode(workspace::AgentKind kind) {
  // There is no default label: a kind without a case of its own leaves the switch and gets "auto",
  // as Claude Code does.
  switch (kind) {
    case workspace::AgentKind::codex: return "autonomous";
    case workspace::AgentKind::muse: return "unrestricted";
    case workspace::AgentKind::claude:
    case workspace::AgentKind::unknown: break;
  }
  return "auto";
}

// Copies of the agent's fields, so they stay usable after the workspace lock is released.
struct SrPermissionFacts {
  std::string project_id;
  workspace::AgentKind kind = workspace::AgentKind::claude;
  std::string permission_mode;
};

// Searches all projects, since a send names only the agent. Without a match the caller skips the
// posture check and goes on.
std::optional<SrPermissionFacts> sr_permission_facts(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id == agent_id) return SrPermissionFacts{p.id, a.kind, a.permission_mode};
    }
  }
  return std::nullopt;
}

// The launch-posture relaunch of a Claude Code child started in a bypass
// posture that the stored mode no longer allows. An error ends the send.
Service<> sr_posture_relaunch(thread_gate::ThreadHost& host, std::string_view agent_id,
                              const SrPermissionFacts& facts) {
  const harness::Harness& h = harness::for_kind(facts.kind);
  const auto modes = h.permission_modes();
  // A stored mode the harness does not list counts as unknown and cannot take the early exit
  // below, so its child is still measured by launch posture.
  const bool known = std::any_of(modes.begin(), modes.end(),
                                 [&](const harness::ModeRow& row) { return row.id == facts.permission_mode; });
  if (known && h.permission_relaunch_needed(sr_full_autonomy_mode(h.kind()), facts.permission_mode)) return {};
  // Only Claude Code's launches are measured against the stored mode.
  if (!h.permission_checks_default()) return {};
  // An unknown posture is treated like bypass, because a bypass launch cannot be ruled out. Any
  // other posture lets the send go on with the running child.
  const thread_gate::LaunchState posture = host.launch_state(agent_id);
  if (posture != thread_gate::LaunchState::bypass && posture != thread_gate::LaunchState::unknown) return {};

  // The outcome is set when the child was not released and then holds the reason; an empty one
  // means success. Respawning is reached only after a release, so a second child is not started
  // beside one that is still held.
  const thread_gate::ReleaseOutcome retired = host.retire_for_permission(agent_id);
  applog::info("gui.permission_relaunch",
               fmt::format("agent={} mode={} launch={} release={}", value(agent_id), value(facts.permission_mode),
                           posture == thread_gate::LaunchState::bypass ? "bypass" : "unknown",
                           value(retired ? std::string_view(*retired) : std::string_view("released"))));
  if (retired) {
    applog::warn("gui.permission_relaunch_pending", fmt::format("agent={}", value(agent_id)));
    return std::unexpected(std::string(send_text::kPermissionChangePending));
  }
  // The old child is already retired here, so a failed spawn leaves the agent without a
  // replacement and the send ends with the spawn's error.
  if (auto spawned = host.respawn(facts.project_id, agent_id); !spawned) {
    applog::warn("gui.relaunch_respawn",
                 fmt::format("agent={} reason=permission outcome=failed err={}", value(agent_id),
                             value(spawned.error())));
    return std::unexpected(std::move(spawned.error()));
  }
  applog::info("gui.relaunch_respawn", fmt::format("agent={} reason=permission outcome=spawned", value(agent_id)));
  return {};
}

// The first send of an agent, under its lifecycle lock (shared) and spawn guard.
Service<> sr_bound_send(thread_gate::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                        std::string_view agent_id, const JsonArg& content,
                        const std::optional<std::string>& message_id) {
  // The shared pointers are declared before the holders that use them, so each lock object is
  // still alive when its holder unlocks it.
  const std::shared_ptr<thread_gate::LifecycleLock> lifecycle = thread_gate::lifecycle_lock(state.gates, agent_id);
  std::shared_lock lifecycle_held(*lifecycle);
  const std::shared_ptr<thread_gate::Guard> spawn = thread_gate::spawn_guard_for(state.gates, agent_id);
  std::lock_guard spawn_held(*spawn);

  // Read again although the caller has looked already: the agent may have been bound or removed
  // while this call waited for the two locks.
  const std::optional<TargetBinding> binding = target_binding_of(state, agent_id);
  if (!binding) return std::unexpected(std::string(send_text::kAgentNotFound));
  // Nothing is left to bind, so the message goes out with bound = false and no claim is made.
  if (binding->target_locked || binding->terminal) {
    return send_and_record(host, state, agent_id, content, message_id, false);
  }
  // Must be read before the claim is decided; afterwards it could no longer tell an earlier
  // holding from one gained by this send.
  const bool held_before = state.ownership.owners.holds(agent_id);
  const agent_ownership::ClaimOutcome claim =
      state.ownership.owners.decide_claim(host.owners_dir(), agent_id, agent_ownership::ClaimMode::Keep);
  if (auto refused = agent_ownership::claim_outcome_error(claim)) return std::unexpected(std::move(*refused));
  // Both failure returns below leave before keep() is called, so a claim made only for this send
  // is not kept when the bind or the send fails.
  agent_ownership::ClaimGiveBack claim_give_back(state.ownership.owners, agent_id, held_before);
  // The lock is saved before the message goes, so a message is not sent for a target that could
  // not be recorded.
  if (auto bound = bind_target(store, binding->project_id, agent_id); !bound) return bound;
  // The caller gets the send's error even if taking the lock back fails too, since unbind_target
  // only logs its own failure.
  if (auto sent = send_and_record(host, state, agent_id, content, message_id, true); !sent) {
    unbind_target(store, binding->project_id, agent_id, "sendFailed");
    return sent;
  }
  claim_give_back.keep();
  // The cast gives null when the selected engine is another kind of backend; the handoff is called
  // either way, and only after a successful send.
  store::handoff::after_target_locked(
      std::dynamic_pointer_cast<store::engine_backend::EngineStoreBackend>(state.store().store.selected_engine()),
      state.store().workspace, agent_id);
  return {};
}

// A clock set before the epoch gives 0 instead of a negative stamp.
std::int64_t sr_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

// Only the terminal mode sets the last field. An agent of unknown mode with an unlocked target
// therefore takes the binding path like a gui one.
std::optional<TargetBinding> target_binding_of(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id == agent_id) return TargetBinding{p.id, a.target_locked, a.ui_mode == workspace::UiMode::terminal};
    }
  }
  return std::nullopt;
}

// The caller gets one fixed error text. The cause goes to the log alone, cut at its first colon,
// so "save failed: disk full" is logged as "save failed".
std::expected<void, std::string> bind_target(store::Backend& store, std::string_view project_id,
                                             std::string_view agent_id) {
  if (auto written = sr_set_target_locked(store, project_id, agent_id, true); !written) {
    applog::warn("gui.target_bound_failed",
                 fmt::format("agent={} reason={}", value(agent_id), value(sr_reason(written.error()))));
    return std::unexpected(std::string(send_text::kTargetBindFailed));
  }
  applog::info("gui.target_bound", fmt::format("agent={}", value(agent_id)));
  return {};
}

// The given reason is logged only when the write succeeds. After a failed write the agent stays
// locked, and later sends take the plain path.
void unbind_target(store::Backend& store, std::string_view project_id, std::string_view agent_id,
                   std::string_view reason) {
  if (auto written = sr_set_target_locked(store, project_id, agent_id, false); !written) {
    applog::warn("gui.target_unbind_failed",
                 fmt::format("agent={} reason={}", value(agent_id), value(sr_reason(written.error()))));
    return;
  }
  applog::info("gui.target_unbound", fmt::format("agent={} reason={}", value(agent_id), value(reason)));
}

// The state returned by note_sent has two uses: a failed send hands it back through unsent, and a
// successful one may store it in the send book for a later undo.
Service<> send_and_record(thread_gate::ThreadHost& host, agents_plugin::AppState& state, std::string_view agent_id,
                          const JsonArg& content, const std::optional<std::string>& message_id, bool bound) {
  // Busy is noted before the message goes: its turn may end before the send
  // returns, and that end must not be overwritten.
  std::optional<std::string> prior = host.note_sent(agent_id);
  if (auto sent = host.send_user_message(
          agent_id, content.text, message_id ? std::optional<std::string_view>(*message_id) : std::nullopt);
      !sent) {
    host.unsent(agent_id, prior);
    return sent;
  }
  // Without an id there is nothing to match a later answer to, so the message is sent but leaves
  // no record.
  if (!message_id) return {};
  corrald_client::SendBook& book = state.sends;
  std::lock_guard lock(book.pending_mutex);
  auto it = book.pending.find(agent_id);
  // The first unsettled send creates the record and its prior state is the one kept; later sends
  // add only their ids, since their own prior state already reflects an unsettled send. When the
  // list is full the whole record goes, this id included, and the next send starts a new one.
  if (it == book.pending.end()) {
    book.pending.emplace(std::string(agent_id), SentRecord{{*message_id}, std::move(prior), bound});
  } else if (it->second.message_ids.size() < kMaxSentIds) {
    it->second.message_ids.push_back(*message_id);
    // Stays true once one send in the record has bound the target, even if later ones did not.
    it->second.bound_for_send = it->second.bound_for_send || bound;
  } else {
    // Too many unsettled sends to undo one of them: forget them all.
    book.pending.erase(it);
  }
  return {};
}

// Looks before it writes, so a busy agent does not cause a workspace save with each message.
void stamp_activity(store::Backend& store, std::string_view agent_id, std::int64_t now) {
  std::string project_id;
  {
    // This scope ends before sr_write_agent takes the store's write lock, so the two are not held
    // together.
    auto ws = store.workspace_cell().lock();
    const workspace::Agent* found = nullptr;
    for (const workspace::Project& p : ws->projects) {
      for (const workspace::Agent& a : p.agents) {
        if (a.id == agent_id) {
          found = &a;
          project_id = p.id;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return;
    // With a last stamp of 1000, a send at 4599 (3599 later) writes nothing and one at 4600 does.
    // A clock that went backwards gives a negative difference and also writes nothing.
    if (found->last_active_at && now - *found->last_active_at <= 3599) return;
  }
  auto written = sr_write_agent(store, project_id, agent_id, [now](workspace::Agent& a) {
    // The stamp may have moved on between the check and this write; taking the larger value keeps
    // it from going back.
    a.last_active_at = a.last_active_at ? std::max(*a.last_active_at, now) : now;
  });
  // The message has already gone out, so a failed stamp is logged and does not turn the send into
  // an error.
  if (!written) {
    applog::warn("gui.activity_stamp_failed",
                 fmt::format("agent={} reason={}", value(agent_id), value(sr_reason(written.error()))));
  }
}

Service<> gui_send_in(thread_gate::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                      std::string_view agent_id, JsonArg content, std::optional<std::string> message_id) {
  if (auto refusal = host.this_pc_refusal(agent_id)) return std::unexpected(std::move(*refusal));
  host.await_send_engine(agent_id);

  Service<> result;
  {
    // The gate stays held from the pending check to the end of the send, so whoever else takes it
    // cannot change the permission between the check and the message.
    const std::shared_ptr<std::mutex> gate = state.permissions.gate(agent_id);
    std::lock_guard gate_held(*gate);
    if (state.permissions.is_pending(agent_id)) {
      applog::warn("gui.permission_relaunch_pending", fmt::format("agent={}", value(agent_id)));
      return std::unexpected(std::string(send_text::kPermissionChangePending));
    }
    if (const auto facts = sr_permission_facts(state, agent_id)) {
      if (auto relaunched = sr_posture_relaunch(host, agent_id, *facts); !relaunched) return relaunched;
    }
    const std::optional<TargetBinding> binding = target_binding_of(state, agent_id);
    // An agent missing from the workspace also goes this way, which leaves the answer to the host;
    // sr_bound_send would refuse it as not found.
    if (!binding || binding->target_locked || binding->terminal) {
      result = send_and_record(host, state, agent_id, content, message_id, false);
    } else {
      result = sr_bound_send(host, state, store, agent_id, content, message_id);
    }
  }
  if (!result) return result;
  // Reached only after a successful send and outside the gate, so the save does not hold up the
  // agent's next message.
  stamp_activity(store, agent_id, sr_now_seconds());
  return {};
}

// The thread host lives on the stack for this one call; what must last between sends is kept in
// the state.
Service<> send_in_app(agents_plugin::AppState& state, store::Backend& store, std::string_view agent_id,
                      JsonArg content, std::optional<std::string> message_id) {
  thread_gate::AppThreadHost host(state);
  return gui_send_in(host, state, store, agent_id, std::move(content), std::move(message_id));
}

// Passes no message id, so these sends leave no entry in the send book.
Service<> send_from_request(agents_plugin::AppState& state, std::string_view agent_id, JsonArg content) {
  auto store = store::Store::for_app(state, state.store());
  if (!store) return std::unexpected(store.error().text());
  return send_in_app(state, *store, agent_id, std::move(content), std::nullopt);
}

}  // namespace gui
