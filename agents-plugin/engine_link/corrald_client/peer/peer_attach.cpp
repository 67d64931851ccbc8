/*
 * Looks on a list of local ports for a running engine of the flavour kPeerFlavour and attaches it
 * to the primary client as a peer. Each port is first reduced to a PeerProbe, from which one
 * function decides whether it can be attached and another picks a single reason when none can. An
 * attached peer is put in the primary's `peers` list, takes over its subscriptions and views, and
 * is then served by a thread of its own. The last skip reason is kept on the primary, so repeated
 * calls log it only when it changes.
 */
#include "agents-plugin/engine_link/corrald_client/peer/peer_attach.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"
#include "engine/dirs/family.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "kit/uuid.hpp"

namespace corrald_client {
namespace {

bool peer_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the argument, so it must not outlive that text. " dev " gives "dev".
std::string_view peer_trim(std::string_view s) {
  while (!s.empty() && peer_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && peer_space(s.back())) s.remove_suffix(1);
  return s;
}

bool peer_on_port(const std::vector<ClientPtr>& peers, std::uint16_t port) {
  return std::any_of(peers.begin(), peers.end(),
                     [&](const ClientPtr& p) { return p && p->endpoint.port() == port; });
}

// Stores the reason; true when it differs from the last one.
bool peer_note_skip(CorraldClient& primary, std::string_view reason) {
  // Keeps a view and not a copy, so reasons must be string literals or live as long.
  return primary.peer_skip_reason.with([&](std::optional<std::string_view>& last) {
    if (last && *last == reason) return false;
    last = reason;
    return true;
  });
}

}  // namespace

// Goes from cheap to costly and stops at the first answer that rules the port out, so the two
// callbacks run only for a likely peer.
PeerProbe peer_probe_from(std::uint16_t port, const std::optional<HttpResponse>& health,
                          const std::function<bool()>& listener_ours,
                          const std::function<std::optional<json::Value>()>& ready,
                          std::optional<json::Value>* ready_doc) {
  PeerProbe probe;
  probe.port = port;
  if (!health || health->status != 200) return probe;
  probe.answer = PeerProbe::Answer::unusable;
  // A body that does not parse counts as an empty document: no flavour.
  const std::optional<json::Value> doc = parse_json_body(health->body);
  // Another JSON type, such as a list, ends here; an unparsed body ends at the empty flavour. Both
  // stay unusable.
  if (doc && !doc->is_object()) return probe;
  const json::Object* obj = doc ? doc->if_object() : nullptr;
  std::string_view flavour;
  bool id_valid = false;
  if (obj) {
    if (const auto* f = obj->if_contains("flavor"); f && f->is_string()) flavour = peer_trim(f->get_string());
    if (const auto* id = obj->if_contains("engineId"); id && id->is_string()) id_valid = kit::is_lowercase_uuid(id->get_string());
  }
  if (flavour.empty()) return probe;
  // Without a lowercase UUID as engineId the engine doesn't count as family, whatever its flavour.
  if (id_valid) {
    const auto family = engine::EngineFamily::from_flavor(flavour, 0);
    probe.family_engine = family && family == engine::EngineFamily::from_flavor(kit::kBuildFlavor, 0);
  }
  // Our own flavour stays unusable, but family_engine is already set and can still become the skip
  // reason.
  if (flavour == kit::kBuildFlavor) return probe;
  probe.answer = PeerProbe::Answer::flavour;
  // Copied, because the view points into the document, which ends with this function.
  probe.flavour = std::string(flavour);
  if (probe.family_engine || flavour != kPeerFlavour) return probe;
  // Another user's listener is never a peer: it is not even asked for /ready.
  probe.listener_ours = listener_ours();
  if (!probe.listener_ours) return probe;
  if (auto got = ready()) {
    probe.ready = true;
    if (ready_doc) *ready_doc = std::move(*got);
  }
  return probe;
}

bool peer_attachable(const PeerProbe& probe) {
  return probe.answer == PeerProbe::Answer::flavour && probe.flavour == kPeerFlavour && !probe.family_engine &&
         probe.listener_ours && probe.ready;
}

// Assumes no probe is attachable, so an owned sibling here means /ready failed. The strongest
// finding wins over port order: a silent port and a sibling of another user give "notOwned". An
// empty list gives "noAnswer".
std::string_view peer_skip_reason_of(const std::vector<PeerProbe>& probes) {
  const auto sibling = [](const PeerProbe& p) {
    return p.answer == PeerProbe::Answer::flavour && p.flavour == kPeerFlavour && !p.family_engine;
  };
  if (std::any_of(probes.begin(), probes.end(), [&](const PeerProbe& p) { return sibling(p) && p.listener_ours; })) {
    return "noAnswer";
  }
  if (std::any_of(probes.begin(), probes.end(), sibling)) return "notOwned";
  if (std::any_of(probes.begin(), probes.end(), [](const PeerProbe& p) { return p.family_engine; })) {
    return "familyEngine";
  }
  if (std::all_of(probes.begin(), probes.end(), [](const PeerProbe& p) { return p.answer == PeerProbe::Answer::none; })) {
    return "noAnswer";
  }
  return "notForeign";
}

ClientPtr attach_peer_client(const ClientPtr& primary, std::uint16_t port, const std::optional<json::Value>& ready) {
  ClientPtr peer = CorraldClient::create(Endpoint::local(port), ClientRole::Peer, primary->app());
  peer->port.set(port);
  if (ready) {
    // The roster is filled in before the peer is put in the list, so whoever finds it there sees
    // its children.
    apply_roster(*peer, sorted_string_list(*ready).value_or(std::vector<std::string>{}), *ready);
  }
  // The primary's views stay held until both maps are copied, so a view
  // attached meanwhile is either copied here or finds the peer in the list.
  auto views = primary->attached_views.lock();
  // The check and the insertion share one with() call, so two attaches can't both add the same
  // port. The loser gets null.
  const bool appended = primary->peers.with([&](std::vector<ClientPtr>& peers) {
    if (peer_on_port(peers, port)) return false;
    peers.push_back(peer);
    return true;
  });
  if (!appended) return nullptr;
  peer->inherit_subscriptions(*primary, *views);
  return peer;
}

void attach_or_spawn_peer(const PeerAttachOptions& options, const ClientPtr& primary) {
  std::vector<PeerProbe> probes;
  std::map<std::uint16_t, json::Value> ready_docs;
  std::optional<std::string_view> skip;
  if (!kit::peer_has_run(options.dirs)) {
    skip = "notRun";
  } else {
    for (const std::uint16_t port : options.ports) {
      // New for each port, so one port's document can't be filed under another.
      std::optional<json::Value> ready;
      probes.push_back(peer_probe_from(
          port, http_get_local(Endpoint::local(port), "/health", options.probe_timeout),
          [port] { return port_listener_ours(port); },
          [&] { return ready_json(port, options.probe_timeout); }, &ready));
      if (ready) ready_docs.insert_or_assign(port, std::move(*ready));
    }
    if (std::none_of(probes.begin(), probes.end(), peer_attachable)) skip = peer_skip_reason_of(probes);
  }
  if (skip) {
    if (peer_note_skip(*primary, *skip)) {
      // The port is the first of the list, not necessarily the one behind the reason.
      enginelog::info("peer_skipped", fmt::format("port={} reason={}", options.ports[0], *skip));
    }
    return;
  }
  for (const PeerProbe& probe : probes) {
    if (!peer_attachable(probe)) continue;
    const std::uint16_t port = probe.port;
    const auto doc = ready_docs.find(port);
    const ClientPtr peer =
        attach_peer_client(primary, port, doc == ready_docs.end() ? std::nullopt : std::optional<json::Value>(doc->second));
    // This port already has a peer, and with it a thread.
    if (!peer) continue;
    enginelog::info("peer_attached", fmt::format("port={} children={}", port, peer->live_child_ids().size()));
    // Captured by value, since the thread outlives this call.
    std::function<void()> body = [primary, peer, port, services = options.services] {
      ensure_peer(primary, peer, port, *services);
    };
    std::string name = fmt::format("vantory-corrald-peer-{}", port);
    const bool started = options.start_thread ? options.start_thread(std::move(name), std::move(body))
                                              : start_detached_thread(std::move(name), std::move(body));
    if (!started) {
      enginelog::warn("peer_spawn_failed", fmt::format("port={}", port));
      // Left in the list, a peer without a thread would block later attaches on its port.
      remove_client(primary->peers, peer);
    }
  }
}

}  // namespace corrald_client
