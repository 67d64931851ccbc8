/*
 * Puts a launch through a chain of refusals and, when none applies, sends it to the engine.
 * harness_gate asks the probe about the program and the sign-in, asks the sink for the engine's
 * features, then builds the request with spawn_request and passes it to that same sink.
 * EngineHandoffSink is the sink that reaches an engine client: it gives up the owner lock first,
 * then subscribes, and sends last. A refusal returns before the request is built, so a refused
 * launch changes neither ownership nor subscriptions.
 */
#include "agents-plugin/agents/creation/harness_gate/harness_gate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {

protocol::Spawn spawn_request(const workspace::Agent& agent, const LaunchPlan& plan, const HarnessProbe& probe) {
  const harness::Harness& h = harness::for_kind(agent.kind);
  protocol::Spawn spawn;
  spawn.argv = plan.argv;
  // The empty check must come first, because front() of an empty vector is undefined. The whole
  // string is compared: "codex" can become "/opt/bin/codex", while "/usr/bin/codex" and
  // "codex-beta" stay as planned.
  if (!spawn.argv.empty() && spawn.argv.front() == h.binary()) {
    if (std::optional<std::string> path = probe.binary_path(h.binary())) spawn.argv.front() = std::move(*path);
  }
  spawn.cwd = lossy_path_text(plan.cwd);
  spawn.env = plan.env;
  // A harness that resumes through argv already has the session id among its arguments, so the id
  // travels by one route only.
  if (!h.resume_in_argv()) spawn.resume_session_id = plan.resume_session_id;
  spawn.wire = plan.provider;
  spawn.browser_relay = plan.browser_relay;
  return spawn;
}

std::expected<void, std::string> harness_gate(SpawnSink& sink, const HarnessProbe& probe,
                                              const workspace::Agent& agent, const LaunchPlan& plan,
                                              std::string_view host_label) {
  const harness::Harness& h = harness::for_kind(agent.kind);
  const std::string agent_field = enginelog::value(agent.id);
  // The probe's answer counts only when it describes the machine the agent runs on. An agent with
  // a host_id and a probe of this computer skips both checks, since a program missing here says
  // nothing about the host.
  if (h.login_gate() && (!agent.host_id || probe.remote())) {
    if (!probe.binary_installed(h.binary())) {
      applog::warn("gui.harness_not_installed",
                   fmt::format("agent={} binary={} harness={}", agent_field, h.binary(), h.name()));
      return std::unexpected(std::string("harnessNotInstalled"));
    }
    if (!probe.logged_in(agent.kind)) {
      applog::info("gui.harness_login_required", fmt::format("agent={} harness={}", agent_field, h.name()));
      return std::unexpected(std::string("harnessLoginRequired"));
    }
  }
  // A harness without a wire kind skips this step, so it can launch even while the engine reports
  // no features.
  if (std::optional<std::string_view> wire = h.wire_kind()) {
    const std::optional<std::vector<std::string>> features = sink.engine_features();
    // No feature list, as from an engine that is not ready, is refused just like a list that lacks
    // the name. The match is exact, so "CodexAppServer" does not satisfy "codexAppServer".
    const bool speaks = features && std::find(features->begin(), features->end(), *wire) != features->end();
    if (!speaks) {
      enginelog::write_line(h.daemon_too_old_log(agent_field, enginelog::value(host_label)));
      return std::unexpected(std::string(h.daemon_too_old_code()));
    }
  }
  const protocol::Spawn request = spawn_request(agent, plan, probe);
  return sink.send_spawn_frame(plan.agent_id, request, bypass_launch(plan.argv));
}

std::optional<std::vector<std::string>> EngineHandoffSink::engine_features() const {
  if (!client_->is_ready()) return std::nullopt;
  return client_->features_now();
}

std::expected<void, std::string> EngineHandoffSink::send_spawn_frame(std::string_view agent,
                                                                     const protocol::Spawn& request, bool bypass) {
  // The lock is given up before the frame goes out, so that a claiming engine can find it free
  // when it handles the spawn. The result is dropped because the spawn goes on even when there was
  // nothing to hand over.
  if (client_->owner_claims.load() && !client_->legacy_holding_child(agent) && !client_->peer_holding_child(agent))
    (void)owners_.hand_to_engine(agent);
  corrald_client::subscribe(client_, agent);
  return corrald_client::send_spawn_frame(client_, agent, protocol::ClientMsg{request},
                                          bypass ? corrald_client::kBypassTrue : corrald_client::kBypassFalse);
}

}  // namespace gui
