#include "agents-plugin/agents/launch/take_thread/take_thread.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/client_msg.hpp"

namespace gui {

namespace {

namespace cc = corrald_client;
using Clock = std::chrono::steady_clock;

// The engine's slot number on this computer, "-" for any other port.
std::string tt_slot(const cc::ClientPtr& client) {
  if (!client) return "-";
  std::optional<std::uint16_t> port = client->port.copy();
  if (!port) port = client->endpoint.port();
  for (std::size_t i = 0; port && i < std::size(cc::kSlotPorts); ++i) {
    if (cc::kSlotPorts[i] == *port) return std::to_string(i);
  }
  return "-";
}

std::optional<workspace::Agent> tt_find_agent(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id == agent_id) return a;
    }
  }
  return std::nullopt;
}

Service<TakeThreadOutcome> tt_refused(std::string_view agent, std::string code) {
  applog::info("gui.take_refused", fmt::format("agent={} reason={}", agent, code));
  return std::unexpected(std::move(code));
}

bool tt_claimed(agents_plugin::AppState& state, std::string_view agent_id) {
  return std::holds_alternative<agent_ownership::Claimed>(state.ownership.owners.claim(state.dirs(), agent_id));
}

}  // namespace

Service<TakeThreadOutcome> gui_take_thread_blocking(api::App&, agents_plugin::AppState& state,
                                                    std::string_view agent_id, const TakeSeams& seams) {
  const std::string agent = enginelog::value(agent_id);
  const cc::ClientPtr client = existing_corrald_for_agent(state, agent_id);
  if (!client) return std::unexpected(std::string("corrald not connected"));
  if (!client->endpoint.is_local()) return tt_refused(agent, "agentOwnedElsewhere");
  if (seams.refresh_peers) seams.refresh_peers(client);

  const std::optional<workspace::Agent> record = tt_find_agent(state, agent_id);
  if (!record) return std::unexpected(std::string("agent not found"));
  const std::optional<std::vector<std::string>> features = client->ready_features();

  const harness::Harness& h = harness::for_kind(record->kind);
  std::optional<std::filesystem::path> bare_home;
  if (record->bare && !h.bare_config_dir().empty()) bare_home = bare_home_path(state.dirs(), h.bare_config_dir());
  const std::unique_ptr<HarnessProbe> probe = seams.machine_probe(std::move(bare_home));
  AgentSnapshot snapshot;
  snapshot.agent = *record;
  if (auto code = check_harness_cli(snapshot, *probe, command_adapters::log_line)) {
    return tt_refused(agent, std::move(*code));
  }
  if (const std::optional<std::string_view> wire = h.wire_kind()) {
    if (!features || std::find(features->begin(), features->end(), *wire) == features->end()) {
      enginelog::write_line(h.daemon_too_old_log(agent, "local"));
      return tt_refused(agent, std::string(h.daemon_too_old_code()));
    }
  }

  const auto started = Clock::now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  TakeThreadOutcome out;
  out.peer_title = std::string(kPeerTitle);

  if (seams.shared_engine && seams.shared_engine(client) && !client->legacy_holding_child(agent_id) &&
      !client->peer_holding_child(agent_id)) {
    out.outcome = "sharedEngine";
    applog::info("gui.take", fmt::format("outcome=sharedEngine agent={} engine={} waited_ms={}", agent,
                                         tt_slot(client), waited()));
    return out;
  }

  const cc::ClientPtr first = client->peer_holding_child(agent_id);
  const cc::ClientPtr peer = first ? first : client->peer_holding_child(agent_id);
  bool had_child = false;
  if (!peer) {
    (void)tt_claimed(state, agent_id);  // taken whatever the claim says
    out.outcome = "taken";
  } else if (!first) {
    out.outcome = "peerUnreachable";  // it appeared only on the second look
  } else {
    auto gate = std::make_shared<cc::TakeGate>();
    peer->take_gates.with([&](auto& m) { cc::upsert(m, agent_id, gate); });
    if (auto sent = peer->send_here(agent_id, protocol::ClientMsg{protocol::ReleaseIfIdle{}}); !sent) {
      cc::drop_take_gate(*peer, agent_id, gate);
      out.outcome = "peerUnreachable";
    } else if (auto answer = gate->wait_until(Clock::now() + seams.answer_wait); !answer) {
      cc::drop_take_gate(*peer, agent_id, gate);
      out.outcome = "timeout";
    } else if (const auto* released = std::get_if<cc::TakeReleased>(&*answer)) {
      had_child = released->had_child;
      const auto until = Clock::now() + seams.claim_window;
      while (!tt_claimed(state, agent_id) && Clock::now() < until) std::this_thread::sleep_for(seams.claim_step);
      out.outcome = "taken";
    } else {
      out.outcome = "peerBusy";
      out.reason = std::get<cc::TakeBusy>(*answer).reason;
    }
  }
  applog::info("gui.take", fmt::format("agent={} outcome={} peer={} hadChild={} reason={} waited_ms={}", agent,
                                       out.outcome, peer ? tt_slot(peer) : "-", had_child,
                                       out.reason ? enginelog::value(*out.reason) : "-", waited()));
  return out;
}

}  // namespace gui
