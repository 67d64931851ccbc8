// One agent's GUI session started through the engine of its machine.
#include "agents-plugin/agents/launch/session_launch/session_launch.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_gate.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"
#include "agents-plugin/agents/launch/new_thread_routines/shared_routines.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/hosts/host_sign_ins/remote_login.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/creation/session_slots/session_slots.hpp"
#include "agents-plugin/agents/launch/session_title/session_title.hpp"
#include "agents-plugin/agents/creation/session_slots/slot_release.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/providers/claude/claude_config/panel.hpp"
#include "agents-plugin/providers/harnesses/harness/codex.hpp"
#include "agents-plugin/providers/claude/history_retention/transcripts.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"
#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/dirs.hpp"
#include "kit/login_path.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace fs = std::filesystem;
namespace cc = corrald_client;

namespace {

// Must match, character for character, the entry in an engine's feature list that
// browser_relay_choice looks for.
constexpr std::string_view kBrowserRelayFeature = "browserRelay";

// Escapes text for a log field, so an id or error message containing spaces still reads as one
// key=value item.
std::string sl_id(std::string_view text) { return enginelog::value(text); }

// Polls the client's readiness until ready or the budget is spent; adds the
// time spent to `waited`.
bool sl_wait_ready(const cc::ClientPtr& client, std::chrono::milliseconds budget, std::chrono::milliseconds step,
                   std::chrono::milliseconds& waited) {
  // A client that is already ready returns here and leaves `waited` unchanged.
  if (client->is_ready()) return true;
  const auto start = std::chrono::steady_clock::now();
  const auto spent = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  bool ready = false;
  while (!(ready = client->is_ready())) {
    // `waited` carries the time spent by earlier calls, so the two waits of one launch share a
    // single budget. With a budget of 1000 ms and 300 ms used before, this call may poll for 700
    // ms; with all 1000 ms used it looks once more and gives up.
    const auto used = waited + spent();
    if (used >= budget) break;
    // The last sleep is cut to what is left: at 950 of 1000 ms with a step of 100 it sleeps 50.
    std::this_thread::sleep_for(std::min(step, budget - used));
  }
  waited += spent();
  return ready;
}

// Describes the started child for the messages sent after the spawn. It is called once the plan is
// final, so the writable roots include a git directory added for a host.
SpawnPart sl_spawn_part(const LaunchPlan& plan) {
  SpawnPart part;
  if (std::holds_alternative<protocol::ClaudeStreamJson>(plan.provider)) {
    part.kind = SpawnPartKind::claude_stream_json;
  } else if (const auto* codex = std::get_if<protocol::CodexWireSpawn>(&plan.provider)) {
    part.kind = SpawnPartKind::codex_app_server;
    part.writable_roots = codex->writable_roots;
  }
  return part;
}

// Empty both when nothing was adopted and when the adopted name is not a known model, so the reply
// does not carry the Unknown value. sl_effort follows the same rule.
std::optional<workspace::ClaudeModel> sl_model(const std::optional<AdoptedSettings>& adopted) {
  if (!adopted) return std::nullopt;
  const workspace::ClaudeModel m = workspace::claude_model_from(adopted->model);
  if (m == workspace::ClaudeModel::Unknown) return std::nullopt;
  return m;
}
std::optional<workspace::ClaudeEffort> sl_effort(const std::optional<AdoptedSettings>& adopted) {
  if (!adopted) return std::nullopt;
  const workspace::ClaudeEffort e = workspace::claude_effort_from(adopted->effort);
  if (e == workspace::ClaudeEffort::Unknown) return std::nullopt;
  return e;
}

// Clears a "pending" preparation of a thread whose first turn the engine
// already accepted.
std::expected<void, std::string> sl_clear_pending(agents_plugin::AppState& state, std::string_view project_id,
                                                  std::string_view agent_id) {
  auto store = store::Store::for_app(state, state.store());
  if (!store) return std::unexpected(store.error().text());
  // The write lock is held from here until the function returns, so no other holder of that lock
  // can change the workspace between the copy and its return below.
  auto guard = store->lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  // Edited as a copy and put in place only once saved, so the in-memory
  // workspace never holds what a refused save did not write.
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span<workspace::Project>(copy.projects), project_id);
  if (!project) return std::unexpected(std::string("project not found"));
  const auto at = workspace::agent_position(project->agents, agent_id);
  if (!at) return std::unexpected(std::string("agent not found"));
  workspace::Agent& agent = project->agents[*at];
  // Only "pending" is cleared; a different preparation value is left as it stands.
  if (agent.preparation && *agent.preparation == "pending") agent.preparation.reset();
  if (auto saved = store::save_copy(*guard, copy); !saved) return std::unexpected(saved.error().text());
  guard->workspace() = std::move(copy);
  return {};
}

}  // namespace

// An empty `features` means the engine is not ready, while a list without the entry means it is
// ready but cannot relay; the two give different reasons. Without the relay, a local agent falls
// back to the application's own route and a remote one gets no browser. For example, remote with
// an empty list gives None and "hostWithoutRelay", and local with no list gives App and
// "engineNotConnected".
BrowserRelayDecision browser_relay_choice(bool remote, const std::optional<std::vector<std::string>>& features) {
  if (features && std::find(features->begin(), features->end(), kBrowserRelayFeature) != features->end()) {
    return {BrowserRoute::Engine, {}};
  }
  if (remote) return {BrowserRoute::None, features ? "hostWithoutRelay" : "hostNotConnected"};
  return {BrowserRoute::App, features ? "engineWithoutRelay" : "engineNotConnected"};
}

// Settling concerns only a local GUI thread that has its own clone and whose preparation is still
// "pending"; anything else ends at the first test.
SettleDecision settle_decision(const AgentSnapshot& snapshot, bool remote, bool terminal_ui, bool slot_fresh,
                               bool latch_registered) {
  const workspace::Agent& a = snapshot.agent;
  if (remote || terminal_ui || a.in_place || !a.preparation || *a.preparation != "pending") {
    return SettleDecision::none;
  }
  // Comes before the start test: once a turn was accepted, the pending mark is only cleared by
  // sl_clear_pending, and settling is not started under a running thread.
  if (a.target_locked) return SettleDecision::turn_accepted;
  // A fresh slot means a first launch. An older slot without a latch means the thread is still
  // pending with no settling registered, so it is started again. With a latch held, a second start
  // is avoided.
  if (slot_fresh || !latch_registered) return SettleDecision::start;
  return SettleDecision::none;
}

// Takes the first line, trims blanks at both ends and accepts only an absolute path, since the
// result becomes a writable root. "/srv/r/.git \r\nmore" gives "/srv/r/.git"; ".git" or an empty
// output gives nothing.
std::optional<std::string> remote_git_common_dir(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (!line.starts_with('/')) return std::nullopt;
  return std::string(line);
}

// Each slot gets a block of 100 ports: slot 0 starts at 3000, slot 5 at 3500. The sum is done in
// 64 bits so that a large slot cannot wrap, and it is capped before narrowing: slot 626 would be
// 65600 and becomes 65535.
std::uint16_t launch_port_base(std::uint32_t slot) {
  const std::uint64_t base = 3000 + 100 * static_cast<std::uint64_t>(slot);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(base, 65535));
}

// ---- the application's services ------------------------------------------

std::expected<void, std::string> AppLaunchServices::take_over_terminal(api::App&, agents_plugin::AppState& state,
                                                                       const AgentSnapshot& snapshot) {
  if (snapshot.agent.ui_mode == workspace::UiMode::terminal) {
    applog::info("gui.surface_borrowed", fmt::format("agent={} ui_mode=terminal flavor={}", sl_id(snapshot.agent.id),
                                                     kit::kBuildFlavor));
  }
  // A host agent's surface is taken over inside its remote preparation.
  if (snapshot.agent.host_id) return {};
  return take_over_local_terminal(state, snapshot.project_id, snapshot.agent.id, takeover_kill(),
                                  [this](const cc::ClientPtr& client, std::string_view agent) {
                                    release_child_on_refusal(client, agent);
                                  });
}

// Attaches the peer engines still missing and drops the children a ready
// peer no longer lists, so the launch's held-by-peer check reads a current
// roster.
void AppLaunchServices::refresh_peer_view(const cc::ClientPtr& client) {
  // The client's application is the plug-in's state, as the store sees it.
  auto* effects = dynamic_cast<cc::EffectsApp*>(client->app().get());
  // store_app() gives a bare pointer, so `held` stays alive until the refresh is done. If the
  // client's application is of another kind, both casts give null and the roster is left as it is.
  const std::shared_ptr<const void> held = effects ? effects->hold() : nullptr;
  auto* state = effects ? dynamic_cast<agents_plugin::AppState*>(effects->store_app()) : nullptr;
  if (state) new_thread::refresh_peer_engines(client, state->peer_engines);
}

void AppLaunchServices::release_child_on_refusal(const cc::ClientPtr& client, std::string_view agent) {
  // The gui:: qualifier is needed: without it the name would resolve to this method and it would
  // call itself without end.
  gui::release_child_on_refusal(client, agent);
}

std::expected<RemotePreparation, std::string> AppLaunchServices::prepare_remote(api::App&,
                                                                                agents_plugin::AppState& state,
                                                                                const AgentSnapshot& snapshot) {
  const std::string& agent_id = snapshot.agent.id;
  // Host and project are looked up in the state again, not taken from the snapshot. An agent whose
  // host does not resolve ends the launch before anything is run over SSH.
  auto meta = host_links::resolve_attach_meta(state, agent_id);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!meta->host) return std::unexpected(std::string(host_links::kRemoteHostNotReady));
  const launch_prep::HostConnection host = *meta->host;
  const transport::Transport box = transport::Transport::ssh(host.ssh_target, host.control_path);

  // A local shared pointer, so the preparation object stays alive for the whole call.
  const std::shared_ptr<launch_prep::RemoteLaunchPrep> seeding = state.life_cycle.remote;
  if (!seeding) return std::unexpected(std::string(kNotBuilt));
  // An idle terminal session of the agent on the host is taken over, after
  // the launch's own claim and before the batch touches the agent's clone;
  // its refusal ("tuiStillRunning") ends the launch. The seeding finds the
  // session on its own round trip, and lists a Claude Code agent's
  // transcripts on it too.
  launch_prep::RemoteLaunchAsks asks;
  // The callbacks capture this call's locals by reference, so they may run only inside
  // prepare_remote_launch and must not be stored beyond it.
  asks.take_over_session = [&] {
    return take_over_remote_terminal(state, box, meta->project_id, agent_id, takeover_kill());
  };
  // Other kinds leave this callback unset. The launch also treats only Claude agents as having
  // transcript sessions.
  if (snapshot.agent.kind == workspace::AgentKind::claude) {
    asks.transcripts_script = [&](std::string_view clone) {
      return history_retention::transcript_listing_script({{agent_id, std::string(clone)}});
    };
  }
  auto prepared = seeding->prepare_remote_launch(state, agent_id, *meta, host, asks);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  // The host's spares, refreshed beside the launch (once per host and run).
  host_links::spawn_host_spare_refresh(state, host.host_id);

  RemotePreparation out;
  out.clone_path = prepared->working_dir.string();
  // Without a base root, or with one that is not valid UTF-8, the path stays empty and the launch
  // goes on without hooks settings.
  if (host.remote_base_root && kit::valid_utf8(*host.remote_base_root))
    out.hooks_settings = host::remote_settings_path(*host.remote_base_root);
  out.slot = prepared->slot;
  out.port_base = prepared->port_base;
  out.host_name = host.ssh_target;
  if (prepared->transcripts_output)
    listed_.keep(host.ssh_target, agent_id, out.clone_path, std::move(*prepared->transcripts_output));
  // Points at the `listed_` member, so this services object has to outlive any use of the
  // preparation. The name and clone path are the same ones the listing was kept under just above,
  // which is how the two are matched.
  out.transcripts = RemoteTranscripts{host.ssh_target, out.clone_path, &listed_};
  out.connection = box;
  return out;
}

std::expected<fs::path, std::string> AppLaunchServices::install_hooks(api::App& app) {
  const std::shared_ptr<agents_plugin::AppState> state = app.state<agents_plugin::AppState>();
  const std::shared_ptr<launch_prep::HooksInstaller> hooks = state ? state->life_cycle.hooks : nullptr;
  // A missing state and a missing installer give the same error. launch_session answers it with a
  // warning and continues without hooks.
  if (!hooks) return std::unexpected(std::string(kNotBuilt));
  return hooks->install_local();
}

bool AppLaunchServices::dark(agents_plugin::AppState& state) {
  // The theme flag is shared between threads; it is copied out under its mutex.
  const std::lock_guard lock(state.theme_dark_mutex);
  return state.theme_dark;
}
bool AppLaunchServices::explicit_model(agents_plugin::AppState& state, std::string_view agent) {
  // A model the user chose in the application blocks adoption from the transcript, and it also
  // lets a remote session have its model sent again after the spawn.
  return state.model_changed.has(agent);
}
std::optional<bool> AppLaunchServices::chrome_setting(const std::optional<fs::path>& bare_home) {
  const char* home = std::getenv("HOME");
  // Without a home the user files are unknown (a bare agent's are in its own folder).
  if (!bare_home && (!home || !*home)) return std::nullopt;
  // A bare agent's folder is passed as the configuration directory; otherwise the argument is
  // empty and the files are found from HOME.
  const std::optional<std::string> config_dir =
      bare_home ? std::optional<std::string>(bare_home->string()) : std::optional<std::string>();
  const std::vector<claude_config::ConfigValue> values =
      claude_config::read_in(claude_config::LocalFs{}, std::nullopt, config_dir, home ? home : "", {"chrome"}, {});
  // Anything but a boolean counts as unset: the text "true" and the number 1 both end here.
  if (values.empty() || !values.front().value.is_bool()) return std::nullopt;
  return values.front().value.get_bool();
}
bool AppLaunchServices::ensure_browser_listener(agents_plugin::AppState& state, std::string_view agent) {
  const std::shared_ptr<BrowserMcpServer> server = state.services.browser_mcp;
  // No server gives the same answer as a listener that would not start, and in both cases the plan
  // is built with listener_up false.
  return server && server->ensure_listener(agent);
}

std::expected<void, std::string> AppLaunchServices::start_settle(agents_plugin::AppState& state,
                                                                 std::string_view agent, const fs::path& cwd,
                                                                 std::uint32_t slot) {
  return launch_prep::spawn_settle_for_gui_session(state, agent, cwd, slot);
}

void AppLaunchServices::record_browser_token(agents_plugin::AppState& state, std::string_view agent,
                                             const std::optional<std::string>& token) {
  if (const std::shared_ptr<BrowserMcpServer> server = state.services.browser_mcp)
    server->note_spawn_token(agent, token);
}
void AppLaunchServices::convert_to_gui(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                                       const std::optional<std::string>& resume_session_id,
                                       const std::optional<AdoptedSettings>& adopted) {
  convert_to_gui_on_open(state, snapshot.project_id, snapshot.agent.id, resume_session_id, adopted);
}

std::optional<std::string> AppLaunchServices::resolvable_path() {
  // The probe is ensured first and the path read afterwards. An empty result makes launch_session
  // leave PATH to the engine.
  path_env::ensure_probe_resolvable();
  return path_env::resolvable_path();
}

// ---- the launch -------------------------------------------------------------

std::expected<SpawnReply, std::string> launch_session_blocking(api::App& app, agents_plugin::AppState& state,
                                                               std::string_view project_id, std::string_view agent_id,
                                                               AgentSnapshot snapshot) {
  // Default options carry no services, so the launch uses AppLaunchServices.
  return launch_session(app, state, project_id, agent_id, std::move(snapshot), LaunchOptions{});
}

// Runs in a fixed order: take over the surface, claim ownership, reserve a slot or prepare the
// host, decide what to resume, build the plan, check it, hand it to the engine. Up to the
// hand-off, an early return undoes the claim and a fresh slot through the guards on the stack.
// After it the session belongs to the engine and the steps left no longer return an error. New
// steps that can fail belong before the hand-off.
std::expected<SpawnReply, std::string> launch_session(api::App& app, agents_plugin::AppState& state,
                                                      std::string_view project_id, std::string_view agent_id,
                                                      AgentSnapshot snapshot, const LaunchOptions& options) {
  // Lives for the whole launch even when other services are given, because a remote preparation
  // made by it points into it.
  AppLaunchServices app_services;
  LaunchServices& services = options.services ? *options.services : app_services;
  const std::string id = sl_id(agent_id);
  const bool remote = snapshot.agent.host_id.has_value();
  const bool terminal_ui = snapshot.agent.ui_mode == workspace::UiMode::terminal;
  const harness::Harness& harness = harness::for_kind(snapshot.agent.kind);
  agent_ownership::Owners& owners = state.ownership.owners;

  // The terminal surface.
  if (auto taken = services.take_over_terminal(app, state, snapshot); !taken) return std::unexpected(taken.error());

  // Held by the other installation's engine: answer that and do nothing else.
  const cc::ClientPtr existing = existing_corrald_for_agent(state, agent_id);
  // Done before the claim, so the early return for a session held by the peer has no ownership or
  // slot to give back. The roster is refreshed first, since the answer depends on it.
  if (!remote && existing) {
    services.refresh_peer_view(existing);
    if (existing->peer_holding_child(agent_id)) {
      applog::info("gui.spawn_held_by_peer", fmt::format("agent={} peer={}", id, kPeerTitle));
      SpawnReply reply;
      reply.held_by_peer = true;
      reply.peer_title = std::string(kPeerTitle);
      return reply;
    }
  }

  // Ownership.
  const bool held_before = owners.holds(agent_id);
  agent_ownership::ClaimOutcome claim;
  // The engine's claim mode is used only for a local agent whose connected engine makes owner
  // claims and whose child is held by neither a legacy engine nor the peer. In the other cases the
  // application claims for itself.
  if (!remote && existing && existing->owner_claims.load() && !existing->legacy_holding_child(agent_id) &&
      !existing->peer_holding_child(agent_id)) {
    agent_ownership::OwnersDir dir;
    if (auto found = workspace_lock::owners_dir(state.dirs())) {
      dir = *found;
    } else {
      // Not an early return: the failure is handed to decide_claim as part of its input, and the
      // outcome is judged below with the others.
      dir = std::unexpected(found.error().text());
    }
    claim = owners.decide_claim(dir, agent_id, agent_ownership::ClaimMode::Engine);
  } else {
    claim = owners.claim(state.dirs(), agent_id);
  }
  if (std::holds_alternative<agent_ownership::Unavailable>(claim)) {
    applog::warn("gui.spawn_refused", fmt::format("agent={} reason=ownershipUnavailable", id));
    return std::unexpected(std::string("ownershipUnavailable"));
  }
  if (const auto* refused = std::get_if<agent_ownership::Refused>(&claim)) {
    // Drops the child this engine may still keep for the agent before reporting who owns it.
    if (existing) services.release_child_on_refusal(existing, agent_id);
    return std::unexpected(agent_ownership::owned_elsewhere_error(refused->holder));
  }
  // From here until keep(), each return runs this guard, so a failed launch does not leave the
  // agent claimed.
  agent_ownership::ClaimGiveBack claim_give_back(owners, agent_id, held_before);

  // The thread is still listed for this application.
  if (auto listed = thread_gate::listed_for_app(state, state.store(), services.cleanup(), project_id, agent_id);
      !listed) {
    applog::info("gui.spawn_refused", fmt::format("agent={} reason=threadGone", id));
    return std::unexpected(listed.error());
  }

  // Port slot: a first launch stores one (and marks a new thread for settling).
  std::optional<SlotRelease> slot_release;
  if (!remote && !snapshot.agent.port_slot) {
    // Only a GUI thread with its own clone needs preparing; in-place and terminal agents reserve a
    // slot without the pending mark.
    const bool prepare = !snapshot.agent.in_place && !terminal_ui;
    std::expected<SlotReservation, std::string> reserved;
    if (auto store = store::Store::for_app(state, state.store())) {
      reserved = reserve_session_slot(*store, state, project_id, agent_id, prepare);
    } else {
      reserved = std::unexpected(store.error().text());
    }
    if (!reserved) {
      applog::warn("gui.spawn_refused", fmt::format("agent={} reason=slotReserve", id));
      return std::unexpected(reserved.error());
    }
    // The snapshot is brought up to date by hand, because the port base and the settle decision
    // below read it and not the store.
    snapshot.port_slot = reserved->slot;
    snapshot.port_slot_fresh = reserved->fresh;
    snapshot.agent.preparation = reserved->preparation;
    // Only a slot reserved by this launch is released on failure; one the agent already had stays.
    // The guard is declared after claim_give_back and so is destroyed before it: the slot goes
    // back while the agent is still claimed.
    if (reserved->fresh) {
      slot_release.emplace(
          SlotRelease::make(state.shared_from_this(), state, state.store(), state.slot_claims, project_id, agent_id,
                            reserved->slot));
    }
  }

  // The remote road.
  std::optional<RemotePreparation> prep;
  if (remote) {
    auto prepared = services.prepare_remote(app, state, snapshot);
    if (!prepared) return std::unexpected(prepared.error());
    // Set for remote agents and empty for local ones, so each later prep-> must stay behind a test
    // of `remote`.
    prep = std::move(*prepared);
  }

  // The engine client of the agent's machine.
  auto client_found = corrald_for_agent(state, project_id, agent_id);
  // `existing` could be null without harm; from here on a client is required.
  if (!client_found) return std::unexpected(client_found.error());
  const cc::ClientPtr client = *client_found;

  // Local agents keep their clone guard until the launch returns.
  std::shared_ptr<thread_gate::Guard> clone_guard;
  // Declared after the guard's pointer, so the lock is released before that pointer lets the guard
  // go.
  std::unique_lock<thread_gate::Guard> clone_lock;
  if (!remote) {
    clone_guard = thread_gate::clone_guard_for(state.gates, agent_id);
    clone_lock = std::unique_lock(*clone_guard);
    // An eager clone started for the agent that has not reached the guard
    // yet (its thread is slow to start): let it in first, then wait for it,
    // rather than refusing a clone that is on its way.
    const auto eager_by = std::chrono::steady_clock::now() + options.eager_start_wait;
    // The lock is dropped around each sleep so that the clone's thread can take it; taking it
    // again then waits for the clone to finish. If the deadline passes first, the launch goes on,
    // and a folder that is still missing is reported as "cloneNotReady" further down.
    while (thread_gate::has_key(state.gates.eager_clone_pending, agent_id) &&
           std::chrono::steady_clock::now() < eager_by) {
      clone_lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      clone_lock.lock();
    }
  }

  // Hooks settings.
  std::optional<fs::path> hooks_settings;
  if (!remote) {
    if (auto hooks = services.install_hooks(app)) {
      hooks_settings = std::move(*hooks);
    } else {
      // Missing hooks do not end the launch; the session starts without hooks settings.
      applog::warn("gui.hooks_unavailable", fmt::format("agent={} err={}", id, sl_id(hooks.error())));
    }
  } else if (prep->hooks_settings) {
    hooks_settings = fs::path(*prep->hooks_settings);
  }

  const bool dark = services.dark(state);

  // The bare configuration home, prepared for every local launch.
  std::optional<fs::path> bare_home;
  // Worked out even for an agent that is not bare. The Chrome setting and the probe below pass it
  // on only when the agent is bare.
  if (!remote) {
    bare_home = harness.bare_config_dir() == "bare-codex" ? bare_codex_dir(state.dirs()) : bare_config_dir(state.dirs());
  }

  // The working copy and its directory.
  workspace::Agent working = snapshot.agent;
  if (remote) {
    working.clone_path = prep->clone_path;
    working.in_place = false;
  }
  auto cwd = spawn_cwd_for(working, snapshot.project_path);
  if (!cwd) return std::unexpected(cwd.error());

  // Session continuity: what is resumed, and the settings adopted from it.
  const bool transcripts = snapshot.agent.kind == workspace::AgentKind::claude;
  // Stays empty for a remote agent, whose transcripts are reached through the lister, and that in
  // turn skips the local adoption and title steps.
  const std::optional<fs::path> root = remote ? std::nullopt : transcript_root(snapshot.agent.bare, bare_home);
  ResumeFacts facts{.transcript_sessions = transcripts,
                    .remote = remote ? prep->transcripts : std::nullopt,
                    .transcript_root = root,
                    .cwd = *cwd};
  const ResumeDecision decision = decide_resume(state, snapshot, facts);
  // Two layers: an error is a refusal, an empty optional is a fresh session. Below, *resume asks
  // whether there is a session and **resume is its id.
  auto resume = resume_or_refuse(snapshot.agent, decision, remote);
  if (!resume) return std::unexpected(resume.error());
  const bool explicit_model = services.explicit_model(state, agent_id);
  std::optional<AdoptedSettings> adopted;
  // Must come before the plan is built, since it writes the model and effort into `working`, from
  // which the plan is made.
  if (!remote && transcripts && *resume && root) {
    adopted = adopt_for_launch(working, *root, *cwd, **resume, explicit_model);
  }

  // The Chrome flag and the engine's features.
  const std::optional<bool> chrome = remote ? std::nullopt : services.chrome_setting(snapshot.agent.bare ? bare_home : std::nullopt);
  std::chrono::milliseconds waited{0};
  // A timeout here is not an error. The features stay unknown and the browser choice falls back to
  // its "not connected" answer.
  const bool ready_now = sl_wait_ready(client, options.engine_budget, options.engine_step, waited);
  const std::optional<std::vector<std::string>> features =
      ready_now ? client->ready_features() : std::optional<std::vector<std::string>>{};

  // The browser's road.
  BrowserRelayDecision browser = browser_relay_choice(remote, features);
  // An engine that can relay is of no use to a harness that cannot, so the choice drops to the
  // fallback for a missing relay: none for a host, the application's route locally.
  if (browser.route == BrowserRoute::Engine && !harness.supports_browser_relay()) {
    browser = {remote ? BrowserRoute::None : BrowserRoute::App, "harnessWithoutRelay"};
  }
  bool listener_up = false;
  // Only the application's route needs the local listener. If it does not come up the launch
  // continues, and the plan is told so through listener_up.
  if (!remote && browser.route == BrowserRoute::App &&
      harness::matrix::is_supported(snapshot.agent.kind, "browserDockMcp")) {
    listener_up = services.ensure_browser_listener(state, snapshot.agent.id);
  }

  const std::uint16_t port_base = remote ? prep->port_base : launch_port_base(snapshot.port_slot);
  const std::optional<fs::path> mod_status_dir = mod_status::status_dir_for_launch(state.dirs());

  // The plan.
  LaunchPlanInputs inputs{.project_id = std::string(project_id),
                          .project_path = snapshot.project_path,
                          .port_base = port_base,
                          .hooks_settings = hooks_settings,
                          .dark = dark,
                          .bare_home = bare_home,
                          .resume_session_id = *resume,
                          .chrome = chrome.value_or(false),
                          .remote_host_name = remote ? std::optional<std::string>(prep->host_name) : std::nullopt,
                          .mod_status_dir = mod_status_dir,
                          .browser = browser,
                          .listener_up = listener_up,
                          .codex_catalog = nullptr};
  auto plan = build_launch_plan_wired(working, inputs);
  if (!plan) return std::unexpected(plan.error());

  // Auto-resume at the usage limit, when the user set it either way.
  std::optional<bool> auto_resume;
  {
    // The workspace lock is held for this one read and not across the slow steps that follow.
    auto ws = state.store().workspace.lock();
    auto_resume = ws->settings.auto_resume_at_usage_limit;
  }
  // When the user never set it the variable is left out, which is different from sending "0".
  if (auto_resume) plan->env["VANTORY_CORRALD_AUTO_RESUME"] = *auto_resume ? "1" : "0";

  // The local folders, and the PATH the child gets.
  if (!remote) {
    std::error_code ec;
    // Local only, because a remote cwd is a path on the host. The error_code form makes an
    // unreadable path count as missing and not throw. The second check tells a lost project folder
    // from a clone that is not there yet.
    if (!fs::is_directory(plan->cwd, ec)) {
      std::error_code pec;
      if (!fs::is_directory(snapshot.project_path, pec)) {
        applog::warn("gui.spawn_refused", fmt::format("agent_id={} reason=projectFolderMissing", id));
        return std::unexpected(std::string("projectFolderMissing"));
      }
      return std::unexpected(std::string("cloneNotReady"));
    }
    if (auto path = services.resolvable_path()) {
      applog::info("gui.spawn_path", fmt::format("agent={} source=app", id));
      plan->env["PATH"] = std::move(*path);
    } else {
      applog::info("gui.spawn_path", fmt::format("agent={} source=engine", id));
    }
  }

  // The host record.
  std::optional<workspace::Host> host;
  if (remote) {
    auto ws = state.store().workspace.lock();
    const std::span<const workspace::Host> hosts(ws->hosts);
    // Copied while the lock is held: the probe and the sandbox check use the host record long
    // after the lock is gone.
    if (const workspace::Host* h = workspace::find_host(hosts, *snapshot.agent.host_id)) host = *h;
    if (!host) return std::unexpected(std::string("remoteHostNotReady"));
  }

  // The name the session gets.
  std::optional<CustomTitle> custom_title;
  // A title on disk matters only for a resumed local session; a fresh one has none of its own yet.
  if (!remote && *resume && root) custom_title = read_custom_title(*root, cwd->string(), **resume);
  const RenameDecision rename =
      rename_decision(snapshot.agent.label, remote, resume->has_value(), custom_title, label_intent_time(state, agent_id));

  // Settling a new thread.
  bool settle_started = false;
  // Placed after the folder checks, so settling starts in a directory known to exist. A failure to
  // clear the pending mark is only logged, while a failure to start settling ends the launch.
  switch (settle_decision(snapshot, remote, terminal_ui, snapshot.port_slot_fresh,
                          state.settle_latches.holds(agent_id))) {
    case SettleDecision::turn_accepted:
      if (auto cleared = sl_clear_pending(state, project_id, agent_id)) {
        applog::info("thread.settle_resume", fmt::format("agent={} outcome=skipped reason=turnAccepted", id));
      } else {
        applog::warn("thread.settle_resume", fmt::format("agent={} outcome=failed err={}", id, sl_id(cleared.error())));
      }
      break;
    case SettleDecision::start: {
      // Logged only when settling is taken up again on an older slot; a first launch starts it
      // without this line.
      if (!snapshot.port_slot_fresh) applog::info("thread.settle_resume", fmt::format("agent={} outcome=started", id));
      if (auto started = services.start_settle(state, agent_id, plan->cwd, snapshot.port_slot); !started)
        return std::unexpected(started.error());
      settle_started = true;
      break;
    }
    case SettleDecision::none: break;
  }

  // The engine, second look.
  if (!sl_wait_ready(client, options.engine_budget, options.engine_step, waited)) {
    applog::warn("gui.spawn_daemon_wait", fmt::format("agent={} remote={} outcome=timeout waited_ms={}", id, remote,
                                                      waited.count()));
  }

  // The probe of the machine the child runs on.
  std::unique_ptr<HarnessProbe> probe;
  // The check has to look at the machine where the child will run: the host for a remote agent,
  // otherwise this one, with the bare home only for a bare agent.
  if (remote) {
    probe = std::make_unique<HostProbe>(*host, remote_login_recheck(state, host->id));
  } else {
    probe = std::make_unique<MachineProbe>(snapshot.agent.bare ? bare_home : std::nullopt);
  }

  // A Codex agent on a host: the clone's git directory is writable too, and
  // the host's sandbox must work for the agent's mode.
  if (remote && snapshot.agent.kind == workspace::AgentKind::codex && prep->connection) {
    const transport::Transport& connection = *prep->connection;
    std::optional<std::string> git_dir;
    // Limited to 60 seconds. A failed command leaves git_dir empty, which costs the extra root and
    // a warning but not the launch.
    if (auto out = host::run_remote_shell_within(connection, harness::codex::git_common_dir_command(plan->cwd.string()),
                                                 std::chrono::seconds(60))) {
      git_dir = remote_git_common_dir(*out);
    }
    // A plan without writable roots is left that way; the git directory only extends a list that
    // exists.
    if (auto* codex = std::get_if<protocol::CodexWireSpawn>(&plan->provider); codex && !codex->writable_roots.empty()) {
      if (git_dir) {
        // The git directory goes first and is not repeated: roots {"/c", "/g"} with git directory
        // "/g" become {"/g", "/c"}.
        std::vector<std::string> roots{*git_dir};
        for (std::string& r : codex->writable_roots)
          if (r != *git_dir) roots.push_back(std::move(r));
        codex->writable_roots = std::move(roots);
      } else {
        applog::warn("codex.git_dir_unresolved", fmt::format("agent={}", id));
      }
    }
    if (host->remote_codex_path) {
      // A stored mode the harness does not list is checked as "ask", so an unknown name does not
      // reach the sandbox probe.
      const std::string mode = harness::is_listed_mode(harness, snapshot.agent.permission_mode)
                                   ? snapshot.agent.permission_mode
                                   : std::string("ask");
      if (auto refused = harness::codex::sandbox_probe(connection, host->id, *host->remote_codex_path, mode,
                                                       state.probe_caches.codex_sandbox)) {
        applog::info("gui.spawn_refused", fmt::format("agent={} reason={}", id, sl_id(*refused)));
        return std::unexpected(std::move(*refused));
      }
    }
  }

  // The hand-off.
  EngineHandoffSink sink(client, owners);
  const std::string host_label = remote ? *snapshot.agent.host_id : std::string("local");
  // The last step whose failure undoes the launch: returning here still runs the claim and slot
  // guards.
  if (auto sent = harness_gate(sink, *probe, snapshot.agent, *plan, host_label); !sent) {
    return std::unexpected(sent.error());
  }

  // The session is the engine's now: the claim and the slot stay with the agent.
  claim_give_back.keep();
  if (slot_release) {
    // Disarmed first, so that dropping the guard does not release a slot the running session now
    // uses.
    SlotRelease::disarm(std::move(*slot_release));
    slot_release.reset();
  }
  // Recorded only after the hand-off, so the token of a launch that failed is not noted. It may be
  // empty when the plan has none.
  services.record_browser_token(state, agent_id, plan->browser_mcp_token);
  // The stored agent turns into a GUI agent only once the session was handed over; a failed launch
  // leaves it a terminal agent.
  if (terminal_ui) services.convert_to_gui(state, snapshot, *resume, adopted);

  AgentSnapshot working_snapshot = snapshot;
  // The messages read mode and model from this agent, so they follow the adopted settings and not
  // the stored ones.
  working_snapshot.agent = working;
  send_post_spawn_messages(client, working_snapshot,
                           PostSpawn{.part = sl_spawn_part(*plan),
                                     .rename = rename,
                                     .resuming = resume->has_value(),
                                     .remote = remote,
                                     .explicit_model = explicit_model});

  const std::uint32_t slot = remote ? prep->slot : snapshot.port_slot;
  applog::info("gui.spawn", fmt::format("agent={} project={} ui={} slot={} resuming={} bare={} argc={}", id,
                                        sl_id(project_id), terminal_ui ? "terminal" : "gui", slot,
                                        plan->resume_session_id.has_value(), plan->bare, plan->argv.size()));

  // Also true when an earlier launch's settling still holds its latch, although this launch
  // started none.
  const bool settling = settle_started || state.settle_latches.holds(agent_id);
  return launch_summary(SpawnDescription{plan->cwd, plan->env, plan->resume_session_id, plan->bare}, sl_model(adopted),
                        sl_effort(adopted), settling);
}

}  // namespace gui
