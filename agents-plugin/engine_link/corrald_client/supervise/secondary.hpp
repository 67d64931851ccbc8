// Legacy and peer engines beside the local primary one, each with a client
// and a thread of its own: a legacy engine (an older engine that still holds
// children) is kept until it stops answering as this family for five probes
// in a row; a peer engine (the other build flavour) is retried forever with
// the back-off, and dropped only when it speaks another protocol version.
// Also the roster refresh: the engine's /ready "children" become the
// client's live children.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"

namespace corrald_client {

// The parsed body of GET /ready on 127.0.0.1:<port>; none when the engine
// does not answer, answers an error status or a body that is not JSON.
std::optional<json::Value> fetch_ready_json(std::uint16_t port, std::chrono::milliseconds timeout);

// The agent ids of a /ready document's "children" (strings, or objects with
// a string "agentId" whose "alive" is not false), sorted; none unless the
// document is an object with a "children" array.
std::optional<std::vector<std::string>> roster_ids(const json::Value& ready);

// Makes `live` the client's live children (the others are forgotten, each
// listed one marked live now), adds the document's bypassLaunch values for
// agents that have none, and keeps the document as the last /ready report.
void apply_roster(CorraldClient& client, const std::vector<std::string>& live, const json::Value& ready);

// Roster refresh from the engine on `port`: the number of live children, or
// none when /ready gave no roster.
std::optional<std::size_t> sync_roster(CorraldClient& client, std::uint16_t port, std::chrono::milliseconds timeout);

// Removes `client` (by identity) from `list`, keeping the others' order;
// true when it was there.
bool remove_client(Guarded<std::vector<ClientPtr>>& list, const ClientPtr& client);

// Thread bodies; each returns when its client is stopped, or (legacy) its
// engine is gone, or (peer) it was dropped for a version skew.
void ensure_legacy(const ClientPtr& primary, const ClientPtr& legacy, std::uint16_t port, EngineServices& services);
void ensure_peer(const ClientPtr& primary, const ClientPtr& peer, std::uint16_t port, EngineServices& services);

// A new legacy (peer) client for the engine on `port`, appended to the
// primary's list, with its thread "vantory-corrald-legacy-<port>"
// ("vantory-corrald-peer-<port>") started. The caller owns the thread (it
// ends by itself once the client is stopped). A port that already has a
// legacy client gets no second one: no thread, and `made` names the one there.
std::thread attach_legacy(const ClientPtr& primary, std::uint16_t port, std::shared_ptr<EngineServices> services,
                          ClientPtr* made = nullptr);
std::thread attach_peer(const ClientPtr& primary, std::uint16_t port, std::shared_ptr<EngineServices> services,
                        ClientPtr* made = nullptr);

}  // namespace corrald_client
