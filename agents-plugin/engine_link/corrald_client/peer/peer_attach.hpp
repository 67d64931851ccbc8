// Attaching the engine of the sibling install (the other release channel) as
// a peer of the local primary client: its fixed ports are probed over plain
// HTTP, and an engine that answers as the sibling's, is no member of this
// build's engine family, answers /ready and listens as this user gets a peer
// client with its own thread, so that the primary can see, subscribe to and
// send to the agents whose children it holds. Nothing here starts an engine.
//
// Contract: may be called from several threads at once (the peer-retry
// thread, slot planning, the ownership code); a port never gets a second peer
// client, because the look for one and the append are one step under the
// primary's `peers` mutex. Lock order while a peer is appended: the primary's
// `attached_views`, then its `peers` (released before the maps are copied)
// or its `subscribed`, then the new client's map of the same name. Blocks the
// caller for at most two /health and two /ready probes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "json/value.hpp"
#include "kit/dirs.hpp"

namespace corrald_client {

// The sibling install's engine listens on one of these, probed in this order.
inline constexpr std::uint16_t kPeerPortA = 5026;
inline constexpr std::uint16_t kPeerPortB = 5036;
// The sibling install's flavour word.
inline constexpr std::string_view kPeerFlavour = "nightly";

// What one peer port answered.
struct PeerProbe {
  enum class Answer : std::uint8_t { none, unusable, flavour };
  std::uint16_t port = 0;
  Answer answer = Answer::none;
  std::string flavour;         // the trimmed flavour, for Answer::flavour
  bool family_engine = false;  // a valid engine id of this build's family
  bool ready = false;          // /ready gave a JSON document (sibling flavour only)
  bool listener_ours = true;   // false: the listening socket is another user's
  friend bool operator==(const PeerProbe&, const PeerProbe&) = default;
};

// The probe record of the /health answer of `port` (none, or its status and
// body); `listener_ours` tells whether the port's listener is this user's and
// `ready` fetches /ready: both are asked only for a sibling engine outside the
// family, and /ready only when the listener is ours.
PeerProbe peer_probe_from(std::uint16_t port, const std::optional<HttpResponse>& health,
                          const std::function<bool()>& listener_ours,
                          const std::function<std::optional<json::Value>()>& ready,
                          std::optional<json::Value>* ready_doc);

// The port qualifies for a peer client.
bool peer_attachable(const PeerProbe& probe);

// Why no port qualified: "noAnswer" when a sibling engine answered /health
// but not /ready; "notOwned" when a sibling engine's listener is another
// user's; "familyEngine" when a port holds a family engine; "noAnswer" when
// no port answered; else "notForeign".
std::string_view peer_skip_reason_of(const std::vector<PeerProbe>& probes);

// A new peer client for `port` with the /ready document's roster, appended
// to the primary's peers with the primary's subscriptions and attached views,
// or none when the port has a peer already (the look and the append are one
// step under `peers`). Starts no thread.
ClientPtr attach_peer_client(const ClientPtr& primary, std::uint16_t port, const std::optional<json::Value>& ready);

struct PeerAttachOptions {
  // Whose sibling install is looked for (vantory_plugin_kit's peer_has_run).
  kit::AppHandle dirs;
  // What the peer threads serve their links with; must not be null.
  std::shared_ptr<EngineServices> services;
  // The ports probed, in order; tests name ports the kernel chose.
  std::array<std::uint16_t, 2> ports{kPeerPortA, kPeerPortB};
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
  // Starts the detached peer thread; false when it could not be started.
  // Empty: start_detached_thread.
  std::function<bool(std::string, std::function<void()>)> start_thread;
};

// Probes the peer ports and attaches a peer client to every qualifying port
// that has none yet (5026 first), each served by its thread
// "vantory-corrald-peer-<port>"; when no port qualifies, logs
// "corrald.peer_skipped port=5026 reason=<word>" once per change of reason
// ("notRun" without probing when the sibling install never ran here).
void attach_or_spawn_peer(const PeerAttachOptions& options, const ClientPtr& primary);

}  // namespace corrald_client
