// Moving an agent between this computer and a host (`gui_set_target`): the
// checks before anything moves (a GUI agent that may move, owned by this
// instance, a quiet old place, nothing its clone there holds lost without
// the person's word, no cleanup in the way), the end of the old
// place's sessions and the cleanup of its clone, the one workspace write of
// the new target, and the clone or spare of an agent that came here.
//
// Every refusal is logged ("gui.target_refused") and returned as its code.
// A refusal after the claim gives the claim back unless it was held before.
//
// Blocking: holds the agent's lifecycle lock exclusively and its spawn guard
// for the whole move and waits on the engine, scans and cleanups; call it on
// the blocking pool only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}
namespace store {
class Backend;
}

namespace gui {

// The refusal of a move whose old place holds work that leaving it would
// lose: the person is asked first, as before a removal.
inline constexpr std::string_view kMoveLosesWork = "moveLosesWork";

// What the person answered when asked what leaving the old place would lose.
struct MoveConsent {
  bool loss_accepted = false;      // move even though work is lost
  std::vector<std::string> keep{};  // the clone's files copied into the project folder first
};

// The agent record after the move (unchanged when it already was there), or
// the error text. Once nothing of the agent runs at its old place, the
// clone there is assessed as before a removal: work it would lose (beyond
// `consent.keep`) refuses "moveLosesWork" unless the loss was accepted, and
// the kept files go into the project folder before the clone is torn down
// ("promotionIncomplete:<json>" when one cannot).
std::expected<workspace::Agent, std::string> gui_set_target_blocking(thread_gate::ThreadHost& host,
                                                                     agents_plugin::AppState& state,
                                                                     store::Backend& store,
                                                                     std::string_view project_id,
                                                                     std::string_view agent_id,
                                                                     const std::optional<std::string>& host_id,
                                                                     const MoveConsent& consent = {});

// The one workspace write of a move: the new host (none: this computer),
// `in_place`, no clone, port slot or preparation, and the provider session
// id moved into the history. The saved record, or the error text.
std::expected<workspace::Agent, std::string> target_change_apply(store::Backend& store, std::string_view project_id,
                                                                 std::string_view agent_id,
                                                                 const std::optional<std::string>& host_id,
                                                                 bool in_place);

// The connection of the cached workspace's host `host_id`; none for an
// unknown host or one whose connection cannot be made.
std::optional<transport::HostConn> target_host_conn(agents_plugin::AppState& state, std::string_view host_id);

// What a late refusal needs to give the claim back.
struct TargetRefusalContext {
  std::string agent_id;
  bool held_at_start = false;
  agents_plugin::AppState* state = nullptr;  // not owned
};

// Logs "gui.target_refused" with the reason (the error up to its first ":")
// and `detail`, gives the lease's claims back and, unless the claim was held
// at the start, releases it; returns `error`.
std::string refuse_target_change(const TargetRefusalContext& context, agent_ownership::OwnershipLease lease,
                                 std::string error, std::string_view detail);

}  // namespace gui
