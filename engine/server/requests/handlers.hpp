// Small operations on the shared state that the dispatcher and the other
// server modules call: spawn options, children by path, remembered session and
// driver, browser results, the refusal replies of requests that carry their
// own request id, the respawn announcement, and the fleet snapshot cache.
//
// Contract: synchronous, quick and thread-safe unless marked; each takes at
// most the locks it names, never across an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/config.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "json/value.hpp"

namespace server {

// ---- Spawn options and path children ------------------------------------------------

// The child settings of a spawn from the settings snapshot (I/O sizes and
// release timings, with their defaults).
child::ChildConfig spawn_options(const Shared& shared);

// The children whose working directory lies within `path` (component-wise,
// tried as given and with symbolic links resolved): agent-table children
// ("retiring" when releasing, else "live"; neither: skipped), pending spawns
// ("pending", no pid), then releases in flight and unconfirmed ones
// ("retiring"), each (agent, pid) once. Resolving links touches the file
// system, with no lock held: callers on an io thread use the blocking pool.
std::vector<protocol::PathChild> children_by_path(Shared& shared, const std::string& path);
// The live child's session id, else the remembered one.
std::optional<std::string> session_id_for(Shared& shared, const std::string& agent_id);
// The remembered provider of the agent's last Muse or Codex child.
std::optional<std::string> last_driver_for(Shared& shared, const std::string& agent_id);

// Hands a browserResult to the browser relay (browser_relay::deliver_result):
// delivered to the call waiting for it when it came from the window the call
// was sent to; otherwise logged as notDriver (the call keeps waiting) or as
// lateResult.
void browser_result(Shared& shared, const Connection& conn, const std::string& call_id, const json::Value& result);

// ---- Refusal replies of requests with their own request id ------------------------------

// `event` whose payload is {"type":"control_response","response":{"subtype":"error",
// "request_id":<id>,"error":<text>}}.
protocol::ServerMsg codex_config_failure(const std::string& request_id, const std::string& error);
// `historyResults` with no sessions, zero progress and `error` = code.
protocol::ServerMsg history_results_refusal(const std::string& request_id, const std::string& code);
// `historyReopenReady` echoing the session id, no branch, `error` = code.
protocol::ServerMsg reopen_refusal(const std::string& request_id, const std::string& session_id,
                                   const std::string& code);

// ---- The respawn announcement ------------------------------------------------------------

// Tells every connection that the agent has a new child (dropped when no
// connection listens).
void announce_respawn(Shared& shared, const std::string& agent_id);

// ---- Fleet snapshot cache ---------------------------------------------------------------

// How long cached machine facts are served without a refresh, unless the
// settings name another time.
inline constexpr std::chrono::milliseconds kFleetSnapshotTtl{10'000};

// The cached machine facts as they are now (possibly old, possibly none); when
// they are missing or older than the ttl and no refresh runs, starts one
// refresh (start_machine_facts_refresh) without waiting for it. Takes the
// settings lock and the fleet_snapshot lock, one at a time.
std::shared_ptr<const fleet::MachineFacts> fleet_snapshot(Shared& shared);
// The same with the refresh starter given: it is called at most once, with
// `fleet_refresh_running` already set, and must see that the flag is cleared
// when its refresh ends.
using FleetRefreshStarter = std::function<void(std::shared_ptr<Shared>)>;
std::shared_ptr<const fleet::MachineFacts> fleet_snapshot(Shared& shared, const FleetRefreshStarter& start_refresh);

}  // namespace server
