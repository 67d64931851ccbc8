// Small routines the engine client, the start-up and the GUI spawn share:
// bringing the view of the other installation's engines up to date, starting
// the move of a legacy engine's children to the primary, installing both on
// the local engine's services, and reading the Muse permission profile a
// spawn launches with. Each blocks its caller (probes, sends, a script run).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "agents-plugin/agents/state/new_thread/peer_engines.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/providers/muse/muse_config/host_read.hpp"

namespace agents_plugin {
class AppState;
}

namespace corrald_client {
class LocalEngineServices;
}

namespace new_thread {

// How long a peer's roster read may take.
inline constexpr std::chrono::milliseconds kPeerRosterTimeout{500};

// Attaches the peers of `client` that are not attached yet, then reads the
// roster of each ready peer with a known port: children the peer no longer
// lists are dropped from its live set.
void refresh_peer_engines(const corrald_client::ClientPtr& client, const PeerEngines& peers,
                          std::chrono::milliseconds roster_timeout = kPeerRosterTimeout);

// For a primary or legacy client marked for migration (superseded by a ready
// primary) whose link is ready: sends shutdownWhenIdle once, then records
// and logs ("corrald.migration_start legacy_port= total=") how many children
// it still holds. A failed send leaves it unstarted, so a later call tries again.
void start_legacy_migration(const corrald_client::ClientPtr& client);

// Fills the local engine's migration and peer hooks where they are empty,
// and makes `state.peer_engines` attach through services of the same
// kind (their token, link options, timings and frame effects).
void install_engine_routines(agents_plugin::AppState& state, corrald_client::LocalEngineServices& services);

// The default permission profile Muse's settings file sets (none without
// one), read through `run` with the settings script's 15 s limit; the
// runner's error text, or "museSettingsTooLarge", "museSettingsCorrupt",
// "museSettingsSchema", "museSettingsProfile".
std::expected<std::optional<std::string>, std::string> read_spawn_muse_profile(const muse_config::ScriptRunner& run);

}  // namespace new_thread
