// How an existing agent's session runs: `gui_set_harness`, `gui_set_target`,
// `gui_set_model` and `gui_set_permission_mode`, each answering the agent's
// record after the change.
//
// All four are async: the body reads its arguments and waits. Store writes,
// release waits and engine look-ups run on the blocking pool; a relaunch's
// release and respawn are awaited on the runtime (they take the pool
// themselves). `gui_set_model` stores the record before it applies anything,
// so a failed live switch or respawn leaves the choice for the next launch.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <initializer_list>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/agents/threads/target_move/target_move.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_answer.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/harness_switch.hpp"
#include "agents-plugin/page_commands/dispatch/gui/model_change.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "agents-plugin/page_commands/dispatch/gui/permission_change.hpp"
#include "agents-plugin/providers/codex/codex_models/probe.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace cc = corrald_client;

// The arguments of the switches, each command's in its table's order.
struct AsSwitch {
  std::string project;
  std::string agent;
  workspace::AgentKind kind{};
  std::optional<std::string> host_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // a move the person was asked about: the clone's files kept, and whether
  // the loss it named was accepted
  std::optional<std::vector<std::string>> promote_files;
  std::optional<bool> loss_accepted;
};
constexpr auto kAsHarness = arg_table(arg("agentId", &AsSwitch::agent), arg("kind", &AsSwitch::kind),
                                        arg("model", &AsSwitch::model));
constexpr auto kAsTarget = arg_table(arg("projectId", &AsSwitch::project), arg("agentId", &AsSwitch::agent),
                                       arg("hostId", &AsSwitch::host_id), arg("promoteFiles", &AsSwitch::promote_files),
                                       arg("lossAccepted", &AsSwitch::loss_accepted));
constexpr auto kAsModel = arg_table(arg("projectId", &AsSwitch::project), arg("agentId", &AsSwitch::agent),
                                      arg("model", &AsSwitch::model), arg("effort", &AsSwitch::effort));

// ---- gui_set_harness ---------------------------------------------------------------

boost::asio::awaitable<void> gui_set_harness(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_set_harness";
  auto a = command_args(kCmd, inv, kAsHarness);
  if (!a) co_return;
  auto job = [&app, agent = std::move(a->agent), kind = a->kind, model = std::move(a->model)] {
    const auto state = job_state(app, kCmd);
    // The lifecycle lock first, then the spawn guard, both for the whole switch.
    const auto lifecycle = thread_gate::lifecycle_lock(state->gates, agent);
    const std::unique_lock life_held(*lifecycle);
    const auto spawn = thread_gate::spawn_guard_for(state->gates, agent);
    const std::lock_guard spawn_held(*spawn);
    std::optional<std::string> project;
    {
      auto ws = state->store().workspace.lock();
      if (const auto* found = workspace::project_of_agent(ws->projects, agent)) project = found->id;
    }
    if (!project) return Answer::error("agent not found");
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return Answer::error(std::move(store.error().message));
    AppSwitchHost host(*state, existing_corrald_for_agent(*state, agent));
    return agent_answer(set_harness_in(host, *store, *project, agent, static_cast<std::uint8_t>(kind), model));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_set_target ----------------------------------------------------------------

boost::asio::awaitable<void> gui_set_target(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_set_target";
  auto read = command_args(kCmd, inv, kAsTarget);
  if (!read) co_return;
  auto job = [&app, read = std::move(*read)] {
    const auto state = job_state(app, kCmd);
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return Answer::error(std::move(store.error().message));
    thread_gate::AppThreadHost host(*state);
    const MoveConsent consent{read.loss_accepted.value_or(false), read.promote_files.value_or(std::vector<std::string>{})};
    return agent_answer(
        gui_set_target_blocking(host, *state, *store, read.project, read.agent, read.host_id, consent));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_set_permission_mode -------------------------------------------------------

boost::asio::awaitable<void> gui_set_permission_mode(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_set_permission_mode";
  auto texts = command_text_args(kCmd, inv, {"projectId", "agentId", "mode"});
  if (!texts) co_return;
  if ((*texts)[2] == "unknown") {
    inv.resolver.error(std::string(permission_text::kUnknownValue));
    co_return;
  }
  auto job = [&app, texts = std::move(*texts)] {
    const auto state = job_state(app, kCmd);
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return Answer::error(std::move(store.error().message));
    AppPermissionHost host(*state);
    return agent_answer(set_permission_mode_blocking(host, *state, *store, texts[0], texts[1], texts[2]));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_set_model -----------------------------------------------------------------

// An effort level the session is started with explicitly (low to max).
bool explicit_effort(std::string_view effort) {
  return effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" || effort == "max";
}

// What the stored change asks of the running session.
struct ModelPlan {
  workspace::Agent stored;
  harness::EffortApply apply = harness::EffortApply::Unchanged;
  cc::ClientPtr client;
  bool live = false;         // the client owns a live child for the agent
  bool live_effort = false;  // apply Live and the child switches effort live
};

// The harness whose model command applies the change itself (Claude Code):
// checks, stores, then looks at the child. `done` carries the whole answer
// of the other harnesses' shared switch.
struct ModelStep {
  std::optional<Answer> done;
  std::optional<ModelPlan> plan;
};

ModelStep model_step(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                     const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return {Answer::error(std::move(snapshot.error())), std::nullopt};
  const harness::Harness& h = harness::for_kind(snapshot->agent.kind);
  if (!h.direct_model_switch()) {
    state.model_changed.add(agent_id);
    auto client = corrald_for_agent_id(state, agent_id);
    if (!client) return {Answer::error(std::move(client.error())), std::nullopt};
    const bool live = (*client)->child_live_here(agent_id) || (*client)->legacy_holding_child(agent_id) != nullptr;
    auto store = store::Store::for_app(state, state.store());
    if (!store) return {Answer::error(std::move(store.error().message)), std::nullopt};
    const codex_models::LiveCodexCatalog catalog(state.probe_caches.codex_catalog);
    return {agent_answer(set_model_in(**client, *store, project_id, agent_id, model, effort, live, catalog)),
            std::nullopt};
  }
  if (model) {
    const auto rows = h.models();
    if (std::none_of(rows.begin(), rows.end(), [&](const harness::ModelRow& r) { return r.id == *model; }))
      return {Answer::error(std::string(permission_text::kHarnessInvalidValue)), std::nullopt};
  }
  auto defaults = workspace_defaults(state);
  if (!defaults) return {Answer::error(std::move(defaults.error())), std::nullopt};
  std::optional<std::string> to_store = effort;
  if (!to_store && model) to_store = harness::effort_for_model(h.name(), *model, *defaults);
  if (to_store && !harness::effort_is_listed(h, *to_store))
    return {Answer::error(std::string(permission_text::kHarnessInvalidValue)), std::nullopt};
  state.model_changed.add(agent_id);
  auto store = store::Store::for_app(state, state.store());
  if (!store) return {Answer::error(std::move(store.error().message)), std::nullopt};
  const workspace::Agent before = snapshot->agent;
  auto stored = write_agent(*store, project_id, agent_id, [&](workspace::Agent& a) {
    if (model) a.model = *model;
    if (to_store) a.effort = *to_store;
  });
  if (!stored) return {Answer::error(std::move(stored.error())), std::nullopt};
  ModelPlan plan;
  plan.apply = h.effort_apply({before.model, before.effort}, {stored->model, stored->effort});
  plan.stored = std::move(*stored);
  auto client = corrald_for_agent_id(state, agent_id);
  if (!client) return {Answer::error(std::move(client.error())), std::nullopt};
  plan.client = std::move(*client);
  plan.live = cc::own_live_child(plan.client, agent_id);
  if (plan.apply == harness::EffortApply::Live) plan.live_effort = cc::effort_switches_live(*plan.client, agent_id);
  return {std::nullopt, std::move(plan)};
}

boost::asio::awaitable<void> gui_set_model(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_set_model";
  auto read = command_args(kCmd, inv, kAsModel);
  if (!read) co_return;
  const auto state = command_state(app, inv);
  if (!state) co_return;
  const std::string& project = read->project;
  const std::string& agent = read->agent;
  const std::optional<std::string>& model = read->model;
  const std::optional<std::string>& effort = read->effort;
  if (model == std::optional<std::string>("unknown") || effort == std::optional<std::string>("unknown")) {
    inv.resolver.error(std::string(permission_text::kUnknownValue));
    co_return;
  }
  auto job = [state, project, agent, model, effort] {
    return model_step(*state, project, agent, model, effort);
  };
  ModelStep step = co_await runtime::blocking(std::move(job));
  if (step.done) {
    std::move(*step.done).deliver(inv.resolver);
    co_return;
  }
  ModelPlan plan = std::move(*step.plan);
  const std::string env_level = explicit_effort(plan.stored.effort) ? "" : "auto";
  const harness::Harness& h = harness::for_kind(plan.stored.kind);
  if (plan.apply == harness::EffortApply::Live && plan.live_effort) {
    auto send = [&h, client = plan.client, agent, model, effort = plan.stored.effort] {
      send_effort_live(h, client, agent, model, effort);
    };
    co_await runtime::blocking(std::move(send));
  } else if (plan.apply == harness::EffortApply::Live || plan.apply == harness::EffortApply::Relaunch) {
    const std::uint8_t released = co_await relaunch_release(plan.client, agent);
    applog::info("gui.effort_relaunch", fmt::format("agent={} effort={} env_level={} release={}", agent,
                                                    plan.stored.effort, env_level, release_outcome_name(released)));
    if (released == 1) {
      RelaunchRequest request{&app, project, agent, "effort", released};
      co_await relaunch_respawn(std::move(request));
    }
  } else if (plan.live && model) {
    if (auto sent = cc::send(plan.client, agent, protocol::ClientMsg{protocol::SetModel{*model}}); !sent) {
      applog::warn("gui.model_failed", fmt::format("agent={} model={} err={}", agent, *model, sent.error()));
    }
  }
  applog::info("gui.set_model", fmt::format("agent={} model={} effort={} env_level={} live={}", agent,
                                            plan.stored.model, plan.stored.effort, env_level, plan.live));
  agent_answer(std::move(plan.stored)).deliver(inv.resolver);
}

const CommandRow kAgentSwitchRows[] = {
    {"gui_set_harness", ArmKind::async, nullptr, &gui_set_harness},
    {"gui_set_model", ArmKind::async, nullptr, &gui_set_model},
    {"gui_set_permission_mode", ArmKind::async, nullptr, &gui_set_permission_mode},
    {"gui_set_target", ArmKind::async, nullptr, &gui_set_target},
};

}  // namespace

std::span<const CommandRow> agent_switch_rows() { return kAgentSwitchRows; }

}  // namespace gui
