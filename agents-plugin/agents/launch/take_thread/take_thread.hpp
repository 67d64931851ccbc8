// Taking an agent over from the other install: the other install's engine is
// asked to let go of the agent's session when it is idle, then this install
// claims the agent.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"

namespace gui {

struct TakeSeams {
  std::chrono::milliseconds answer_wait{15000};  // the other engine's answer
  std::chrono::milliseconds claim_window{2000};  // claim retries after a release
  std::chrono::milliseconds claim_step{50};
  SpawnSeams::MachineProbeFor machine_probe = SpawnSeams{}.machine_probe;
  // Brings the client's view of the other install's engines up to date
  // (none: the client's peer-retry thread keeps it).
  std::function<void(const corrald_client::ClientPtr&)> refresh_peers;
  // This install and the other use one engine (none: they do not).
  std::function<bool(const corrald_client::ClientPtr&)> shared_engine;
};

// Outcome "taken", "peerBusy" (with the refusal as reason), "peerUnreachable",
// "timeout" or "sharedEngine", always with the peer title. Errors: "corrald
// not connected", "agentOwnedElsewhere", "agent not found",
// "harnessNotInstalled", "harnessLoginRequired", the harness's too-old code.
// Blocks up to the answer wait and the claim window.
Service<TakeThreadOutcome> gui_take_thread_blocking(api::App& app, agents_plugin::AppState& state,
                                                    std::string_view agent_id, const TakeSeams& seams = {});

}  // namespace gui
