/*
 * Switches an agent's model and effort in one pass: refuse bad values, read the record, fill in a
 * missing effort, write, then bring a running child into line. The harness of the agent's kind
 * supplies the lists to check against and decides whether an effort change goes out live or needs
 * a relaunch. The record as read before the write stays at hand, because the later steps compare
 * old with new to decide what to send. The helper for a live effort takes a client directly and
 * neither reads nor writes the store.
 */
#include "agents-plugin/page_commands/dispatch/gui/model_change.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

using enginelog::value;

constexpr std::string_view kMcUnknownValue = "unknownValue";
constexpr std::string_view kMcInvalidValue = "harnessInvalidValue";

// An exact match on the row id, so a provider's own slug passes only if the harness lists it as an
// id.
bool mc_lists_model(const harness::Harness& h, std::string_view model) {
  const auto rows = h.models();
  return std::any_of(rows.begin(), rows.end(), [&](const harness::ModelRow& row) { return row.id == model; });
}

// Words the release result for the log: 0 and 1 have their own names, and any other number reads
// as "timeout".
std::string_view mc_release_name(std::uint8_t outcome) {
  switch (outcome) {
    case 0: return "not-running";
    case 1: return "released";
    default: break;
  }
  return "timeout";
}

}  // namespace

std::expected<workspace::Agent, std::string> set_model_in(corrald_client::ChildControl& control,
                                                          store::Backend& store, std::string_view project_id,
                                                          std::string_view agent_id,
                                                          const std::optional<std::string>& model,
                                                          const std::optional<std::string>& effort, bool child_live,
                                                          const codex_models::CodexCatalog& catalog) {
  // Tested before the store is read, so the literal "unknown" wins over a lookup error or an
  // unlisted partner value.
  if (model == "unknown" || effort == "unknown") return std::unexpected(std::string(kMcUnknownValue));
  auto found = read_agent(store, project_id, agent_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // Refers into `found`, which the write below does not replace, so `old` keeps the values from
  // before the change.
  const workspace::Agent& old = found->agent;
  const harness::Harness& h = harness::for_kind(old.kind);
  if (model && !mc_lists_model(h, *model)) return std::unexpected(std::string(kMcInvalidValue));
  std::optional<std::string> new_effort = effort;
  // A new model without an effort takes one from the defaults read with the agent; an effort the
  // caller gave is never replaced. The result goes through the same check as a given one.
  if (!new_effort && model) new_effort = harness::effort_for_model(h.name(), *model, found->defaults);
  // "default" is accepted even where the harness has no such row.
  if (new_effort && *new_effort != "default" && !harness::effort_is_listed(h, *new_effort))
    return std::unexpected(std::string(kMcInvalidValue));

  // A field that was not given keeps what the record holds at the time of the write.
  auto stored = write_agent(store, project_id, agent_id, [&](workspace::Agent& a) {
    if (model) a.model = *model;
    if (new_effort) a.effort = *new_effort;
  });
  if (!stored) return stored;
  const workspace::Agent& now = *stored;
  const harness::EffortApply apply = h.effort_apply({old.model, old.effort}, {now.model, now.effort});

  if (child_live) {
    if (model && *model != old.model) {
      // For Codex the stored name and the sent one can differ: "terra" may go out as
      // "gpt-6.1-terra". A name the catalog cannot resolve stays stored, and just the setModel
      // message is skipped; the effort step still runs.
      std::optional<std::string> wire = *model;
      if (old.kind == workspace::AgentKind::codex) {
        wire = codex_models::resolve_slug(catalog, old.host_id.has_value(), *model);
        if (!wire)
          applog::warn("gui.model_unresolved", fmt::format("agent={} model={}", value(agent_id), value(*model)));
      }
      if (wire) {
        if (auto sent = control.send_control(agent_id, protocol::ClientMsg{protocol::SetModel{*wire}}); !sent) {
          applog::warn("gui.model_failed", fmt::format("agent={} model={} err={}", value(agent_id), value(*wire),
                                                       value(sent.error())));
        }
      }
    }
    // Both efforts are looked up under the new model, so two stored texts that come to the same
    // listed effort cause no message.
    const std::string listed_new = harness::listed_effort_or_default(h, now.model, now.effort);
    const std::string listed_old = harness::listed_effort_or_default(h, now.model, old.effort);
    if (apply == harness::EffortApply::Live && listed_new != listed_old) {
      if (auto sent = control.send_control(agent_id, protocol::ClientMsg{protocol::SetEffort{listed_new}}); !sent) {
        applog::warn("gui.effort_live_failed", fmt::format("agent={} effort={} err={}", value(agent_id),
                                                           value(listed_new), value(sent.error())));
      } else {
        applog::info("gui.effort_live", fmt::format("agent={} effort={}", value(agent_id), value(listed_new)));
      }
    } else if (apply == harness::EffortApply::Relaunch) {
      // Comes after the write, so the record already holds the new effort when the child is let
      // go. The outcome is logged and does not change the answer.
      const std::uint8_t released = control.release_for_relaunch(agent_id);
      applog::info("gui.effort_relaunch", fmt::format("agent={} effort={} release={}", value(agent_id),
                                                      value(now.effort), mc_release_name(released)));
    }
  }
  applog::info("gui.set_model", fmt::format("agent={} harness={} model={} effort={} live={}", value(agent_id),
                                            h.name(), value(now.model), value(now.effort),
                                            child_live ? "true" : "false"));
  return stored;
}

// The model goes out as given, with no slug lookup, and a failure there does not stop the effort.
// An effort the harness does not list ends the call without a log line.
void send_effort_live(const harness::Harness& harness, const corrald_client::ClientPtr& client,
                      std::string_view agent_id, const std::optional<std::string>& model, std::string_view effort) {
  if (model) {
    if (auto sent = corrald_client::send(client, agent_id, protocol::ClientMsg{protocol::SetModel{*model}}); !sent) {
      applog::warn("gui.model_failed",
                   fmt::format("agent={} model={} err={}", value(agent_id), value(*model), value(sent.error())));
    }
  }
  const auto rows = harness.efforts();
  if (std::none_of(rows.begin(), rows.end(), [&](const harness::EffortRow& row) { return row.id == effort; })) return;
  if (auto sent = corrald_client::send(client, agent_id, protocol::ClientMsg{protocol::SetEffort{std::string(effort)}});
      !sent) {
    applog::warn("gui.effort_live_failed",
                 fmt::format("agent={} effort={} err={}", value(agent_id), value(effort), value(sent.error())));
    return;
  }
  applog::info("gui.effort_live", fmt::format("agent={} effort={}", value(agent_id), value(effort)));
}

// The guard from `lock()` lives until the return value has been built, so the settings are copied
// under it.
std::expected<workspace::AgentDefaults, std::string> workspace_defaults(agents_plugin::AppState& state) {
  return state.store().workspace.lock()->settings;
}

}  // namespace gui
