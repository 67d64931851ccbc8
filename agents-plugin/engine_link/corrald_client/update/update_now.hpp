// Replacing engines on the user's request: the local engine (or the older
// legacy engine that still holds children) and every remote engine whose
// update state says an update is waiting. The agents are released (those in
// the middle of a turn interrupted first), the engine is asked to retire or
// to shut down when idle, one watcher thread per engine waits for the new
// engine, and one thread sends the interrupted agents their continue prompt
// once the local engine has been replaced. Starting the new engine is the
// planning cycle's; nothing here starts one.
//
// Contract: runs on a blocking worker; calls may overlap. Whether an engine
// is already being stopped is decided in one step under its client's
// `stop_progress` mutex together with setting it, so of two concurrent calls
// one sends and the other logs the duplicate line, sends nothing and starts
// no thread. Locks are taken one at a time; none is held across a send, a
// probe or a thread start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/update/update_threads.hpp"
#include "json/value.hpp"

namespace corrald_client {

// What /health said of the engine on a port, and when: the baseline the
// watcher compares with to tell that the engine was replaced.
struct HealthStamp {
  std::optional<std::uint64_t> uptime_seconds;  // "uptimeSeconds", a non-negative integer
  std::optional<std::string> build_id;          // "buildId", a string
  Instant at{};                                 // taken after the answer was read
};

// GET /health on 127.0.0.1:<port> within 1.5 s (whatever the status); none
// without an answer or when the body is no JSON object.
std::optional<HealthStamp> probe_health_build(std::uint16_t port);

// The live children of the /ready document (when it has a "children" array,
// else `fallback`), then `more`, sorted by their bytes without repeats.
std::vector<std::string> union_sorted(const std::optional<json::Value>& ready, const std::vector<std::string>& fallback,
                                      const std::vector<std::string>& more);

// 1 to 200 characters, each an ASCII letter or digit, '-', '.' or '_'.
bool valid_run_id(std::string_view id);

// The continue prompt of an agent whose valid workflow run ids (sorted,
// without repeats) are `runs`: "continue" without any.
std::string continue_prompt(const std::vector<std::string>& runs);

// The continue entries of the local client's blockers (waiting or manual;
// "shell" work left out; each agent once, in blocker order); a Muse agent
// served by an engine client gets the prompt that names its running workflow
// runs, the others "continue". Logs the run ids it drops.
std::vector<ContinueEntry> continue_plans(EffectsApp& app, const ClientPtr& local);

struct UpdateNowOptions {
  // The keeper side the local watcher stops a lingering engine with; without
  // one that stop fails.
  std::shared_ptr<KeeperOps> keeper;
  UpdateTimings timings;
  // How long the local watcher waits before it stops the engine through its
  // keeper, for the plans "retireNow" and "releaseAllThenKill".
  std::chrono::milliseconds retire_budget{25000};
  std::chrono::milliseconds release_budget{15000};
};

// The update-now command's body: "notConnected" or "foreignDaemon" when the
// local engine could not be asked to update, success otherwise (also when
// only remote engines were updated, the local engine was already stopping or
// was left out). Remote refusals are only logged.
std::expected<void, std::string> update_now_blocking(const std::shared_ptr<EffectsApp>& app,
                                                     const UpdateNowOptions& options);

}  // namespace corrald_client
