// A relaunch from asynchronous code: let the engine release the agent's
// running child (the blocking release on the blocking pool), then start the
// session again through the spawn road, and the spawn itself as an
// asynchronous operation.
//
// These are coroutines on the caller's executor: each suspends while its
// blocking job runs and resumes on that executor with its result. An
// exception thrown by a job is the job's failure to join. No lock is held
// across a wait; the spawn road takes the agent's locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "app/api/app.hpp"

namespace gui {

// The release outcome as the model command logs it: "not-running",
// "released", "timeout".
std::string_view release_outcome_name(std::uint8_t outcome);

// Release outcomes: 0 nothing held, 1 released, 2 not confirmed (or the job
// could not be joined, logged "gui.relaunch_release_join_failed").
using ReleaseJob = std::function<corrald_client::ReleaseOutcome(const corrald_client::ClientPtr&, std::string_view)>;
boost::asio::awaitable<std::uint8_t> relaunch_release(corrald_client::ClientPtr client, std::string agent_id);
boost::asio::awaitable<std::uint8_t> relaunch_release(corrald_client::ClientPtr client, std::string agent_id,
                                                      std::chrono::milliseconds wait);
// With the blocking release given (tests).
boost::asio::awaitable<std::uint8_t> relaunch_release(corrald_client::ClientPtr client, std::string agent_id,
                                                      ReleaseJob release);

// What the spawn is asked for.
struct SpawnArgs {
  std::string project_id;
  std::string agent_id;
};

// `gui_spawn_blocking` on the blocking pool; "gui_spawn task failed to join:
// <what>" when the job threw.
boost::asio::awaitable<std::expected<SpawnReply, std::string>> spawn_async(api::App& app, SpawnArgs args,
                                                                           const SpawnSeams& seams);
// With the plug-in's wiring.
boost::asio::awaitable<std::expected<SpawnReply, std::string>> spawn_async(api::App& app, SpawnArgs args);

// A respawn after a release.
struct RelaunchRequest {
  api::App* app = nullptr;
  std::string project_id;
  std::string agent_id;
  std::string reason;  // "effort", "harness", ...
  std::uint8_t release = 0;
};

// Starts nothing unless the release was confirmed (1); then spawns and logs
// "gui.relaunch_respawn ... outcome=spawned" or "outcome=failed err=...".
boost::asio::awaitable<void> relaunch_respawn(RelaunchRequest request, const SpawnSeams& seams);
// With the plug-in's wiring.
boost::asio::awaitable<void> relaunch_respawn(RelaunchRequest request);

}  // namespace gui
