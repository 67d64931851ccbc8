/*
 * Moves an agent from one provider's harness to another. set_harness_in checks the request against
 * the stored record, takes the ownership claim, has the running child released and then lets
 * harness_change_apply rewrite the record. The checks that need no claim run first, so a refusal
 * there leaves nothing to undo; a failure after the claim goes through refuse_harness_switch,
 * which returns a newly taken claim. AppSwitchHost connects these steps to the ownership registry
 * and the engine client. After a successful switch the claim stays held.
 */
#include "agents-plugin/page_commands/dispatch/gui/harness_switch.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace gui {
namespace {

namespace cc = corrald_client;
using enginelog::value;

constexpr std::string_view kHsInvalidValue = "harnessInvalidValue";

// Cuts an error down to its code for the log: "agentOwnedElsewhere:the other install" becomes
// "agentOwnedElsewhere". Without a colon, find gives npos and substr keeps the whole text.
std::string hs_reason(std::string_view error) { return std::string(error.substr(0, error.find(':'))); }

// Numbers from 3 up give nullopt, which set_harness_in turns into harnessInvalidValue.
std::optional<workspace::AgentKind> hs_kind(std::uint8_t kind) {
  switch (kind) {
    case 0: return workspace::AgentKind::claude;
    case 1: return workspace::AgentKind::muse;
    case 2: return workspace::AgentKind::codex;
    default: break;
  }
  return std::nullopt;
}

bool hs_lists_model(const harness::Harness& h, std::string_view model) {
  const auto rows = h.models();
  return std::any_of(rows.begin(), rows.end(), [&](const harness::ModelRow& row) { return row.id == model; });
}

}  // namespace

// For failures after the claim has succeeded. The log gets the short reason, while the caller gets
// the error back whole, including any detail after the colon.
std::string refuse_harness_switch(HarnessSwitchHost& host, std::string_view agent_id, bool claim_held_before,
                                  std::string error) {
  host.log(fmt::format("[vantory] WARN gui.harness_refused agent={} reason={}", value(agent_id),
                       value(hs_reason(error))));
  // A claim from before the switch belongs to the agent's earlier use here; releasing it would let
  // another instance take the agent over.
  if (!claim_held_before) host.give_back(agent_id);
  return error;
}

std::expected<workspace::Agent, std::string> harness_change_apply(store::Backend& store, std::string_view project_id,
                                                                  std::string_view agent_id,
                                                                  workspace::AgentKind target,
                                                                  const std::optional<std::string>& model,
                                                                  const workspace::AgentDefaults& defaults) {
  const harness::Harness& h = harness::for_kind(target);
  return write_agent(store, project_id, agent_id, [&](workspace::Agent& a) {
    // The target's defaults go in first and a requested model overrides them below, so no model,
    // effort or permission mode of the old provider stays in the record.
    a.kind = target;
    a.model = std::string(h.default_model());
    a.effort = std::string(h.switch_effort());
    a.permission_mode = std::string(h.default_permission_mode());
    a.bare = false;
    // The stored session is a conversation with the old provider, which the new one cannot resume.
    workspace::replace_session_id(a, std::nullopt);
    if (model) {
      a.model = *model;
      // The effort must follow the chosen model: switch_effort above goes with the default model
      // and need not suit this one.
      a.effort = harness::effort_for_model(h.name(), *model, defaults);
    }
  });
}

std::expected<workspace::Agent, std::string> set_harness_in(HarnessSwitchHost& host, store::Backend& store,
                                                            std::string_view project_id, std::string_view agent_id,
                                                            std::uint8_t target_kind,
                                                            const std::optional<std::string>& model) {
  const std::optional<workspace::AgentKind> target = hs_kind(target_kind);
  // This refusal, the model check and a failed read return before the host is touched: no prepare,
  // no log line and no claim.
  if (!target) return std::unexpected(std::string(kHsInvalidValue));
  const harness::Harness& to = harness::for_kind(*target);
  if (model && !hs_lists_model(to, *model)) return std::unexpected(std::string(kHsInvalidValue));

  auto read = read_agent(store, project_id, agent_id);
  if (!read) return std::unexpected(std::move(read.error()));
  // found and agent refer into read, a snapshot from before the rewrite. That is why from still
  // names the old harness in the final log line.
  const AgentRead& found = *read;
  const workspace::Agent& agent = found.agent;
  // Already on the target: the record comes back as it is, with no claim or log line. A model
  // passed along is not applied here.
  if (agent.kind == *target) return agent;
  const harness::Harness& from = harness::for_kind(agent.kind);

  host.prepare();
  // For refusals before the claim: there is nothing to give back, and the line is INFO where later
  // failures log WARN.
  const auto refuse = [&](std::string_view reason) {
    host.log(fmt::format("[vantory] INFO gui.harness_refused agent={} reason={}", value(agent_id), reason));
    return std::unexpected(std::string(reason));
  };
  // The first match decides the reason: a terminal agent that is also bare is refused with
  // notAGuiAgent.
  if (agent.ui_mode != workspace::UiMode::gui) return refuse("notAGuiAgent");
  if (agent.bare) return refuse("bareIsLocalOnly");
  if (agent.target_locked) return refuse("threadTargetLocked");
  // A Claude Code conversation on disk binds the agent to its provider.
  if (agent.kind == workspace::AgentKind::claude && agent.claude_session_id && !agent.host_id) {
    if (auto cwd = spawn_cwd_for(agent, found.project_path)) {
      const std::optional<std::filesystem::path> root = host.transcripts_root();
      // An unknown root counts as a conversation on disk. With a known root, a session id alone
      // does not lock the agent; its transcript must exist there.
      if (!root || hydrate::transcript_path_in_root(*root, cwd->string(), *agent.claude_session_id))
        return refuse("threadTargetLocked");
    }
  }

  auto claimed = host.claim(agent_id);
  // No claim was obtained, so this path logs by itself and skips refuse_harness_switch, which
  // could release one.
  if (!claimed) {
    host.log(fmt::format("[vantory] WARN gui.harness_refused agent={} reason={}", value(agent_id),
                         value(hs_reason(claimed.error()))));
    return std::unexpected(std::move(claimed.error()));
  }
  const bool held_before = *claimed;
  // The child has to be gone before the record changes, or a process of the old provider could go
  // on running under a record that names the new one. Outcomes 0 and 1 both continue; 2 stops the
  // switch with the record untouched.
  const std::uint8_t released = host.release_including_pending_spawn(agent_id);
  if (released == 2)
    return std::unexpected(refuse_harness_switch(host, agent_id, held_before, "childReleaseUnconfirmed"));
  auto applied = harness_change_apply(store, project_id, agent_id, *target, model, found.defaults);
  // By now the child may already be released; a failed write does not bring it back, it leaves the
  // claim as it was before the switch.
  if (!applied) return std::unexpected(refuse_harness_switch(host, agent_id, held_before, std::move(applied.error())));
  host.log(fmt::format("[vantory] INFO gui.harness_changed agent={} from={} to={} model={} effort={} release={}",
                       value(agent_id), from.name(), to.name(), value(applied->model), value(applied->effort),
                       released == 1 ? "released" : "not-running"));
  return applied;
}

// ---- the application's host ------------------------------------------------------

std::expected<bool, std::string> AppSwitchHost::claim(std::string_view agent_id) {
  agent_ownership::Owners& owners = state_.ownership.owners;
  // Read before decide_claim, because after a successful claim the registry would answer true
  // either way and the caller could not tell a new claim from an old one.
  const bool held_before = owners.holds(agent_id);
  agent_ownership::OwnersDir dir = std::unexpected(std::string("owners dir unknown"));
  if (auto found = workspace_lock::owners_dir(state_.dirs())) {
    dir = std::move(*found);
  } else {
    // An owners folder that cannot be found is not an early return: the error travels inside dir
    // and decide_claim settles the outcome.
    dir = std::unexpected(found.error().text());
  }
  const agent_ownership::ClaimOutcome outcome = owners.decide_claim(dir, agent_id, agent_ownership::ClaimMode::Keep);
  if (const auto* refused = std::get_if<agent_ownership::Refused>(&outcome)) {
    // The other instance owns the agent: a child of ours for it must go.
    if (client_) release_child_on_refusal(client_, agent_id, release_wait_);
    return std::unexpected(agent_ownership::owned_elsewhere_error(refused->holder));
  }
  // Outcomes other than Refused can carry an error too; those leave our child alone.
  if (auto error = agent_ownership::claim_outcome_error(outcome)) return std::unexpected(std::move(*error));
  return held_before;
}

void AppSwitchHost::give_back(std::string_view agent_id) {
  if (state_.ownership.owners.release(agent_id))
    log(fmt::format("[vantory] INFO agent.owner released agent={} reason=refused", value(agent_id)));
}

std::uint8_t AppSwitchHost::release_including_pending_spawn(std::string_view agent_id) {
  // Without a client the answer is 0, so the switch goes on and logs release=not-running.
  if (!client_) return 0;
  // A live child and a spawn still under way take different release calls, so a child that is
  // about to start is covered as well.
  const cc::ReleaseOutcome out = cc::has_live_child(client_, agent_id)
                                     ? release_child_for_relaunch(client_, agent_id, release_wait_)
                                     : cc::release_including_pending_spawn(client_, agent_id, release_wait_);
  // The cast relies on the numeric values of ReleaseOutcome matching the 0, 1 and 2 that
  // set_harness_in compares against.
  return static_cast<std::uint8_t>(out);
}

std::optional<std::filesystem::path> AppSwitchHost::transcripts_root() {
  // Without HOME there is no telling where the transcripts are (a relative
  // path would look in whatever folder the application runs in): none, so a
  // conversation that may be on disk keeps its provider.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".claude" / "projects";
}

void AppSwitchHost::log(std::string_view line) { enginelog::write_line(line); }

}  // namespace gui
