// What a local engine still has in flight, for the restart gate: one worker
// per local client reads the engine's /ready children, adds what the client
// itself knows of them, and falls back to the client's own view, or to the
// roster last seen before a link ended, when the engine cannot be read.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "json/value.hpp"

namespace corrald_client {

// One agent child's work (the agent id is not part of it).
struct RestartWork {
  bool alive = false;
  bool busy = false;
  bool attention = false;
  bool work = false;  // a workflow, open tasks or background shells
  bool operator==(const RestartWork&) const = default;
};

// The /ready document's children by agent id; none for a document that is
// not an object with a "children" array.
std::optional<IdMap<RestartWork>> ready_restart_work(const json::Value& doc);

// The client's own view of its live children.
IdMap<RestartWork> fold_restart_work(const CorraldClient& client);

// One entry per child of the report, each merged with what the client saw
// of the agent: alive as reported, busy and work when either says so,
// attention only as seen (none for an agent not seen).
std::vector<RestartWork> fold_ready_flags(const IdMap<RestartWork>& report, const IdMap<RestartWork>& seen);

// The worker (body of "restart-gate-ready"): the work list, or "unreadable".
std::expected<std::vector<RestartWork>, std::string> local_restart_work(
    const ClientPtr& client, std::chrono::milliseconds ready_timeout,
    std::optional<std::chrono::milliseconds> max_snapshot_age);

// One "restart-gate-ready" thread per client with a Local endpoint, all at
// once, joined: each client's result in the order of `clients` (clients
// with a Remote endpoint are left out). A thread that cannot be started runs
// its worker on the calling thread.
std::vector<std::expected<std::vector<RestartWork>, std::string>> collect_restart_work(
    const std::vector<ClientPtr>& clients, std::chrono::milliseconds ready_timeout,
    std::optional<std::chrono::milliseconds> max_snapshot_age);

}  // namespace corrald_client
