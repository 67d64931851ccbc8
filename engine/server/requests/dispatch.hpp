// Includes Asio. The dispatcher of one client connection: every decoded
// envelope after the first hello comes here from the reader loop, which hands
// them over in arrival order. It answers only the requesting connection,
// through its out-queue.
//
// Contract: dispatch comes back quickly, so that the reader goes on with the
// next frame (a ping behind a slow request is answered at once). A request
// that may wait (spawn, release, releaseIfIdle) runs in its agent's lane, a
// store request in the connection's store lane; a request of an agent whose
// lane is open queues behind it, so each agent's requests keep their order.
// Everything else is handled at once. Work that outlives the request (release
// answers, uploads) runs in a task of its own that answers later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/protocol/envelope.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/lanes.hpp"
#include "engine/server/requests/subscriptions.hpp"

namespace runtime {
template <class T>
class WatchReceiver;
}

namespace server {

class Shared;

// An upload announced by uploadBegin, completed by the next binary frame.
struct PendingUpload {
  std::string agent_id;
  std::string filename;
  std::uint64_t len = 0;
  std::optional<std::string> upload_id;
};

// The connection's own state, shared by its reader loop and the tasks of its
// lanes, which may outlive the loop. Used only on the connection's executor,
// so it has no lock.
struct ConnState {
  SubscriptionMap subscriptions{};
  std::optional<PendingUpload> pending_upload{};
  Lanes lanes{};
  // Where each agent's last user message handled at once went, until the ping
  // behind it takes it for its pong. A message that waits in its agent's lane
  // leaves none: its pong, answered first, cannot know.
  std::map<std::string, std::string_view, std::less<>> send_routes{};
  // Set by the reader's teardown: from then on nothing subscribes, since a
  // forwarder started now would hold the connection open for the child's life.
  bool ended = false;
};

// Handles one envelope, at once or by queueing it on a lane (see above).
boost::asio::awaitable<void> dispatch(protocol::Envelope envelope, DispatchContext& ctx);

// Runs `task` beside the reader; it must hold what it needs (a ConnHandle to
// answer through). Exceptions end the task and are dropped.
void spawn_background(const DispatchContext& ctx, boost::asio::awaitable<void> task);

// Queues `job` on the lane, starting the lane's task when the lane is closed.
void run_in_lane(const DispatchContext& ctx, LaneKey key, LaneJob job);

// Sends `msg` to the asking connection, for `agent` when one is given.
boost::asio::awaitable<void> reply(const DispatchContext& ctx, std::optional<std::string> agent, protocol::ServerMsg msg);

// Returns once the sender behind `done` is gone; its changes are skipped.
boost::asio::awaitable<void> until_closed(runtime::WatchReceiver<bool>& done);

// "<type> is not available in this build".
std::string not_implemented_message(std::string_view type);

// ---- Spawn and release requests (dispatch_spawn.cpp, dispatch_release.cpp) ------------

// How long a spawn waits behind another spawn or a release of its agent, and a
// release behind a spawn: 60 s, or VANTORY_CORRALD_SPAWN_WAIT_MS (milliseconds,
// by kit::millis_from_env's rule, read once per process).
std::chrono::milliseconds spawn_wait_limit();

boost::asio::awaitable<void> handle_spawn(const DispatchContext& ctx, std::string agent_id, protocol::Spawn request);
boost::asio::awaitable<void> handle_release(const DispatchContext& ctx, std::string agent_id);
boost::asio::awaitable<void> handle_release_if_idle(const DispatchContext& ctx, std::string agent_id);

// The resume rule of a Claude Code spawn: an argv that holds "--resume" is
// resumed as it is; else with a session id "--resume <id>" is appended; else
// the spawn starts fresh. True when the spawn resumes.
bool apply_resume(std::vector<std::string>& argv, const std::optional<std::string>& session_id);

// Blocking. Whether the Claude Code transcript of `session_id` for `cwd` is
// found (hydrate::transcript_path) under the HOME of the spawn's overrides
// (when set and not empty), else under the engine's HOME; true with neither.
bool transcript_exists_for(const std::map<std::string, std::string>& env, const std::string& cwd,
                           const std::string& session_id);

// The remembered session id, kept only when transcript_exists_for it. Blocking.
std::optional<std::string> keep_if_transcript(std::optional<std::string> session_id,
                                              const std::map<std::string, std::string>& env, const std::string& cwd);

}  // namespace server
