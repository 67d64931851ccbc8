// The last step of a GUI launch: check that the agent's provider program is
// installed and signed in where it runs and that its engine speaks the
// provider's wire, turn the launch plan into the engine's spawn request, and
// hand that to a spawn sink. Called under the launch's lifecycle lock and
// spawn guard; takes no lock of its own (the hand-off sink takes the
// ownership registry's mutex briefly).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/child/command.hpp"
#include "engine/protocol/client_msg.hpp"

namespace agent_ownership {
class Owners;
}

namespace gui {

// Where a spawn request goes.
class SpawnSink {
 public:
  virtual ~SpawnSink() = default;
  // The features of the sink's engine while it is ready; none otherwise.
  virtual std::optional<std::vector<std::string>> engine_features() const = 0;
  // Sends the spawn; the engine client's error text on failure.
  virtual std::expected<void, std::string> send_spawn_frame(std::string_view agent, const protocol::Spawn& request,
                                                            bool bypass) = 0;
};

// The launch's sink: hands this instance's owner lock of the agent to an
// engine that claims owners itself (unless a legacy or peer engine still runs
// the child), subscribes the engine clients to the agent and sends the spawn
// through the client. Owns neither the client nor the registry; both outlive
// the sink.
class EngineHandoffSink final : public SpawnSink {
 public:
  EngineHandoffSink(corrald_client::ClientPtr client, agent_ownership::Owners& owners)
      : client_(std::move(client)), owners_(owners) {}

  std::optional<std::vector<std::string>> engine_features() const override;
  std::expected<void, std::string> send_spawn_frame(std::string_view agent, const protocol::Spawn& request,
                                                    bool bypass) override;

 private:
  corrald_client::ClientPtr client_;  // the engine client of the agent's machine
  agent_ownership::Owners& owners_;   // this instance's ownership registry
};

// The spawn request of `plan` for `agent`'s harness: no resumeSessionId when
// the harness resumes through its command line, argv[0] replaced by the
// probe's path of the program when it names the bare program, the working
// directory with invalid UTF-8 replaced by U+FFFD.
protocol::Spawn spawn_request(const workspace::Agent& agent, const LaunchPlan& plan, const HarnessProbe& probe);

// True when some element of `argv` is exactly "--dangerously-skip-permissions":
// the engine's own rule, so the page and the engine agree on a bypass launch.
using child::bypass_launch;

// Checks, then sends. Refusals in order: "harnessNotInstalled",
// "harnessLoginRequired", the harness's too-old code ("harnessDaemonTooOld",
// "museDaemonTooOld") when the engine's features lack its wire name; else the
// sink's result. `host_label` is the agent's host id or "local" (log lines only).
std::expected<void, std::string> harness_gate(SpawnSink& sink, const HarnessProbe& probe,
                                              const workspace::Agent& agent, const LaunchPlan& plan,
                                              std::string_view host_label);

}  // namespace gui
