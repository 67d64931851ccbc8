/*
 * Refreshes peer engines, starts the migration away from a superseded engine, and reads the Muse
 * profile a spawn uses. install_engine_routines() ties the first two to the local engine: it fills
 * the empty hooks on the services and gives the state's peer_engines the routine that
 * refresh_peer_engines() later runs through attach().
 */
#include "agents-plugin/agents/launch/new_thread_routines/shared_routines.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/peer/peer_attach.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "engine/protocol/client_msg.hpp"

namespace new_thread {

namespace cc = corrald_client;

void refresh_peer_engines(const cc::ClientPtr& client, const PeerEngines& peers,
                          std::chrono::milliseconds roster_timeout) {
  // Attaching comes first so that a new peer is already in the list walked below. One that isn't
  // ready yet is skipped and gets its roster read on a later call.
  peers.attach(client);
  for (const cc::ClientPtr& peer : client->peer_clients()) {
    if (!peer || !peer->is_ready()) continue;
    if (const std::optional<std::uint16_t> port = peer->port.copy())
      (void)cc::sync_roster(*peer, *port, roster_timeout);
  }
}

void start_legacy_migration(const cc::ClientPtr& client) {
  if (client->role == cc::ClientRole::Peer) return;
  if (!client->superseded.load() && !client->migration_armed.load()) return;
  // All three checks come before the flag is claimed. A call made too early therefore leaves
  // migration_started false and a later one can still send.
  if (!std::holds_alternative<cc::CorraldStatus::Ready>(client->status_now().state)) return;
  // Taken before the send so that two frames at once send once; given back
  // when the send fails.
  bool unstarted = false;
  if (!client->migration_started.compare_exchange_strong(unstarted, true)) return;
  if (!client->send_here(std::nullopt, protocol::ClientMsg{protocol::ShutdownWhenIdle{}})) {
    client->migration_started.store(false);
    return;
  }
  const auto total = static_cast<std::uint32_t>(client->live_child_ids().size());
  client->migration_total.set(total);
  const std::optional<std::uint16_t> port = client->endpoint.port();
  applog::stamped(applog::Level::info, "corrald.migration_start",
                  fmt::format("legacy_port={} total={}", port ? std::to_string(*port) : std::string(), total));
}

void install_engine_routines(agents_plugin::AppState& state, cc::LocalEngineServices& services) {
  if (!services.legacy_migration) services.legacy_migration = [](const cc::ClientPtr& c) { start_legacy_migration(c); };
  // The peers' own threads serve their links with services like the
  // primary's, without its cycle or hooks.
  auto peer_services = std::make_shared<cc::LocalEngineServices>(services.dirs(), state.client_handle());
  peer_services->link_options = services.link_options;
  peer_services->timings = services.timings;
  peer_services->make_effects = services.make_effects;
  cc::PeerAttachOptions options;
  options.dirs = services.dirs();
  options.services = std::move(peer_services);
  // The closure owns the options and through them the peer services, so both outlive this call.
  state.peer_engines.set([options = std::move(options)](const cc::ClientPtr& primary) {
    cc::attach_or_spawn_peer(options, primary);
  });
  // The hook holds the state weakly: it doesn't prolong the state's life, and once the state is
  // gone a call does nothing.
  if (!services.peer_attach)
    services.peer_attach = [weak = state.weak_from_this()](const cc::ClientPtr& primary) {
      if (const auto held = weak.lock()) held->peer_engines.attach(primary);
    };
}

std::expected<std::optional<std::string>, std::string> read_spawn_muse_profile(const muse_config::ScriptRunner& run) {
  auto bytes = muse_config::remote_settings_script(run);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The view points into bytes, which must stay alive until parsing is done. A missing file leaves
  // it empty, which parses to a document without a profile, not to an error.
  std::optional<std::string_view> text;
  if (*bytes) text = **bytes;
  auto document = muse_config::parse_settings(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return muse_config::profile_of(*document);
}

}  // namespace new_thread
