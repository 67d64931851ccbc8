// The preparation of a remote agent's launch on its Linux host: its port
// slot, the project's seed plan (cached or made beside the probe of the
// host's base), the base brought up to date with the project's gitignored
// configuration, and one batch over SSH that makes the agent's clone, its
// support files, trust and spare; then the baseline of a first launch, the
// record of the launch and the launch line.
//
// Blocks on ssh, rsync and git: call it on a blocking worker holding the
// agent's lifecycle and spawn locks. Inside, the host's remote-base guard of
// the project is held from the probe to the batch's end (the store's write
// guard briefly inside it); the plan-cache, reopened-branch and timeline
// mutexes are taken briefly, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"
#include "agents-plugin/clones/sides/remote_seed/base.hpp"

namespace agents_plugin {
class AppState;
}

namespace remote_seed {

struct Overlap {
  agents::clone::SeedPlan plan;
  unsigned __int128 plan_ms = 0;
  std::expected<BaseProbe, std::string> probe;
};

// Runs `plan_job` on a scoped thread while this thread runs `probe_job`;
// joined before returning.
Overlap overlap_plan_with(const std::function<agents::clone::SeedPlan()>& plan_job,
                          const std::function<std::expected<BaseProbe, std::string>()>& probe_job);

}  // namespace remote_seed

namespace remote_launch {

inline constexpr std::string_view kNotProvisioned =
    "host is not provisioned yet (probe/provision it before adding a remote agent)";
inline constexpr std::string_view kCloneFailed = "remote agent clone copy failed";

std::expected<launch_prep::PreparedLaunch, std::string> prepare_remote_launch(
    agents_plugin::AppState& state, std::string_view agent_id, const launch_prep::AttachMeta& meta,
    const launch_prep::HostConnection& host, const launch_prep::RemoteLaunchAsks& asks = {});

// Drops the agent's pending reopened branch, if any.
void forget_reopened_branch(agents_plugin::AppState& state, std::string_view agent_id);

// The service the plug-in installs as `launch_prep::Services::remote`.
class RemoteLaunchService final : public launch_prep::RemoteLaunchPrep {
 public:
  std::expected<launch_prep::PreparedLaunch, std::string> prepare_remote_launch(
      agents_plugin::AppState& state, std::string_view agent_id, const launch_prep::AttachMeta& meta,
      const launch_prep::HostConnection& host, const launch_prep::RemoteLaunchAsks& asks) override;
};

}  // namespace remote_launch
