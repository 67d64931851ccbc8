/*
 * Runs the additional engines beside a primary client: legacy ones being migrated away from, and
 * peers. attach_legacy and attach_peer create a client, list it on the primary and start a thread
 * in ensure_legacy or ensure_peer. Those loops load a token, sync the roster from /ready, open the
 * link and serve it until it is lost, then decide between retrying and dropping the client. A
 * legacy client is dropped when its port stops answering as this family, a peer when its protocol
 * does not match. Both loops also end when their client is stopped.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/backoff.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {
namespace {

using namespace std::chrono_literals;

bool sec_stopped(const ClientPtr& c) { return c->stopped.load(std::memory_order_acquire); }

// The link opened on the local port with the hello sent, or the error's
// text ("stopped" when the client was stopped meanwhile).
std::expected<std::shared_ptr<CorraldIo>, std::string> sec_open(const ClientPtr& client, std::uint16_t port,
                                                                const std::string& token, EngineServices& services) {
  auto link = open_link(client, Endpoint::local(port), token, services);
  // Making a null link an error lets callers dereference **link after a single check.
  if (link && !*link) return std::unexpected(std::string("stopped"));
  return link;
}

}  // namespace

std::optional<json::Value> fetch_ready_json(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto answer = http_get_local(Endpoint::local(port), "/ready", timeout);
  if (!answer || answer->status < 200 || answer->status >= 300) return std::nullopt;
  return parse_json_body(answer->body);
}

// An empty optional means the document has no readable roster; an empty list means the engine has
// no live children. sync_roster relies on the difference: the first changes nothing, the second
// makes the client forget all its children.
std::optional<std::vector<std::string>> roster_ids(const json::Value& ready) {
  const auto* doc = ready.if_object();
  if (!doc) return std::nullopt;
  const auto* children = doc->if_contains("children");
  if (!children || !children->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json::Value& entry : children->get_array()) {
    if (const auto* s = entry.if_string()) {
      ids.emplace_back(*s);
      continue;
    }
    const auto* o = entry.if_object();
    if (!o) continue;
    const auto* alive = o->if_contains("alive");
    // Only an explicit false excludes a child; a missing or non-boolean "alive" counts as live.
    // The entries "a", {agentId: "b", alive: false} and {agentId: "c"} give a and c.
    if (alive && alive->is_bool() && !alive->get_bool()) continue;
    const auto* id = o->if_contains("agentId");
    if (id && id->is_string()) ids.emplace_back(id->get_string());
  }
  // apply_roster looks ids up with binary_search, which needs this order.
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

// Makes the client's live children match the roster: ids absent from live are forgotten, the
// others noted as live. live must be sorted, as roster_ids returns it.
void apply_roster(CorraldClient& client, const std::vector<std::string>& live, const json::Value& ready) {
  for (const std::string& id : client.live_child_ids()) {
    if (!std::binary_search(live.begin(), live.end(), id)) client.forget_child(id);
  }
  for (const std::string& id : live) client.note_child_live(id);
  std::vector<std::pair<std::string, std::uint8_t>> pairs;
  if (const auto* doc = ready.if_object()) {
    if (const auto* children = doc->if_contains("children"); children && children->is_array()) {
      for (const json::Value& entry : children->get_array()) {
        const auto* o = entry.if_object();
        if (!o) continue;
        const auto* id = o->if_contains("agentId");
        const auto* bypass = o->if_contains("bypassLaunch");
        if (id && id->is_string() && bypass && bypass->is_bool()) {
          pairs.emplace_back(std::string(id->get_string()), bypass->get_bool() ? kBypassTrue : kBypassFalse);
        }
      }
    }
  }
  // try_emplace keeps a value already recorded for a child, so the roster only fills gaps. The
  // pairs are gathered beforehand to keep parsing outside the lock.
  client.bypass_launch.with([&](auto& m) {
    for (auto& [id, byte] : pairs) m.try_emplace(std::move(id), byte);
  });
  client.ready_doc.set(ready);
}

std::optional<std::size_t> sync_roster(CorraldClient& client, std::uint16_t port, std::chrono::milliseconds timeout) {
  const std::optional<json::Value> doc = fetch_ready_json(port, timeout);
  if (!doc) return std::nullopt;
  const auto ids = roster_ids(*doc);
  if (!ids) return std::nullopt;
  apply_roster(client, *ids, *doc);
  return ids->size();
}

// Matches by pointer, not by port. The result tells the caller whether this very call took the
// client out, so only one of several callers goes on with the clean-up.
bool remove_client(Guarded<std::vector<ClientPtr>>& list, const ClientPtr& client) {
  return list.with([&](std::vector<ClientPtr>& v) {
    const auto it = std::find(v.begin(), v.end(), client);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
  });
}

void ensure_legacy(const ClientPtr& primary, const ClientPtr& legacy, std::uint16_t port, EngineServices& services) {
  const SuperviseTimings& t = services.timings;
  while (!sec_stopped(legacy)) {
    auto token = services.load_token();
    if (!token) {
      enginelog::info("legacy_cycle_failed",
                      fmt::format("port={} reason={}", port, token_failure_reason(token.error())));
    } else {
      (void)sync_roster(*legacy, port, t.roster_timeout);
      if (auto link = sec_open(legacy, port, *token, services); !link) {
        enginelog::info("legacy_cycle_failed", fmt::format("port={} reason=connectFailed", port));
      } else {
        serve_until_lost(legacy, **link, services);
      }
    }
    // Reached after failed cycles as well, so no old link stays set while the probes below decide
    // the engine's fate.
    legacy->set_link(nullptr);
    if (sec_stopped(legacy)) return;
    bool alive = false;
    // One family answer is enough to count as alive, and the gap comes before each probe but the
    // first. Three probes without an answer therefore take two gaps; a count of zero leaves alive
    // false.
    for (std::uint32_t i = 0; i < t.liveness_probes && !alive; ++i) {
      if (i > 0 && !sleep_unless_stopped(*legacy, t.probe_gap)) return;
      alive = probe_family(port).kind == FamilyVerdict::Kind::ours;
    }
    // Leaving the loop here means the engine is gone. If it still answers, the cycle starts again
    // after legacy_retry, whether the link was lost or never opened.
    if (!alive) break;
    if (!sleep_unless_stopped(*legacy, t.legacy_retry)) return;
  }
  if (sec_stopped(legacy)) return;
  // Gone: the legacy engine no longer answers as this family.
  if (!remove_client(primary->legacy, legacy)) return;
  legacy->stop();
  // Counts after the removal above, so the time is set only when the last legacy client goes. With
  // two of them, the first to go leaves updated_at alone and the second sets it.
  if (primary->legacy_clients().empty()) primary->updated_at.set(Clock::now());
  primary->update_running.store(false);
  const auto commit = primary->engine_commit.copy();
  enginelog::info("updated", fmt::format("reason=migrated legacy_port={} commit={}", port,
                                         commit ? enginelog::value(*commit) : std::string("-")));
  primary->refresh_update();
}

void ensure_peer(const ClientPtr& primary, const ClientPtr& peer, std::uint16_t port, EngineServices& services) {
  if (sec_stopped(peer)) return;
  bool first = true;
  std::uint32_t b = 0;
  for (;;) {
    std::size_t children = peer->live_child_ids().size();
    // If the roster cannot be read, the number of children already known stands in for the log
    // line.
    if (const auto synced = sync_roster(*peer, port, services.timings.roster_timeout)) children = *synced;
    bool served = false;
    auto token = services.load_token();
    if (!token) {
      enginelog::warn("peer_cycle_failed",
                      fmt::format("port={} reason={} err={}", port, token_failure_reason(token.error()),
                                  enginelog::quoted(token.error())));
    } else if (auto link = sec_open(peer, port, *token, services); !link) {
      enginelog::info("peer_cycle_failed",
                      fmt::format("port={} reason=connectFailed err={}", port, enginelog::quoted(link.error())));
    } else {
      // first turns false only after a link has been served, so failed attempts before the first
      // success are not reported as a reconnect.
      if (!first) enginelog::info("peer_reconnected", fmt::format("port={} children={}", port, children));
      serve_until_lost(peer, **link, services);
      served = true;
    }
    if (sec_stopped(peer)) return;
    if (served) {
      // handle_welcome sets this status for a peer with another protocol. Retrying would meet the
      // same engine, so the peer is removed and its thread ends.
      if (std::holds_alternative<CorraldStatus::VersionSkew>(peer->status_now().state)) {
        if (remove_client(primary->peers, peer)) peer->stop();
        return;
      }
      // Children are forgotten only when a served link is lost; a cycle that failed to connect
      // leaves the last roster in place.
      for (const std::string& id : peer->live_child_ids()) peer->forget_child(id);
      enginelog::info("peer_status", fmt::format("port={} kind=disconnected", port));
      if (!sleep_unless_stopped(*peer, services.timings.peer_drop_retry)) return;
      first = false;
      // Early failures wait reconnect_delay(0), then (1), (2) and so on. After a served link the
      // pause is peer_drop_retry, and the next failure starts at reconnect_delay(1).
      b = 1;
      continue;
    }
    if (!sleep_unless_stopped(*peer, reconnect_delay(b))) return;
    b = saturating_increment(b);
  }
}

namespace {

// The port is also stored on the client itself, where attach_legacy's search for an existing
// client reads it.
ClientPtr sec_make(const ClientPtr& primary, std::uint16_t port, ClientRole role) {
  ClientPtr c = CorraldClient::create(Endpoint::local(port), role, primary->app());
  c->port.set(port);
  return c;
}

}  // namespace

// Returns a thread that is not joinable when the port already has a legacy client, so the caller
// must check before joining. made, if given, receives the existing or the new client.
std::thread attach_legacy(const ClientPtr& primary, std::uint16_t port, std::shared_ptr<EngineServices> services,
                          ClientPtr* made) {
  // One legacy client per port: a later plan never attaches a second one.
  for (const ClientPtr& existing : primary->legacy_clients()) {
    if (existing->port.copy() == port) {
      if (made) *made = existing;
      return {};
    }
  }
  ClientPtr legacy = sec_make(primary, port, ClientRole::Legacy);
  // The roster is applied before the client is listed, so readers of the primary's list find its
  // children at once. A failed fetch is tolerated; ensure_legacy syncs again in each cycle that
  // has a token.
  if (const auto doc = fetch_ready_json(port, services->timings.roster_timeout)) {
    if (const auto ids = roster_ids(*doc)) apply_roster(*legacy, *ids, *doc);
  }
  primary->legacy.with([&](auto& v) { v.push_back(legacy); });
  // Subscriptions and view counts are copied before the thread starts, so they are in place when
  // the first welcome triggers resubscribe_all.
  for (const std::string& id : primary->subscribed.copy()) legacy->subscribed.with([&](IdSet& s) { s.insert(id); });
  for (const auto& [id, n] : primary->attached_views.copy()) {
    legacy->attached_views.with([&](auto& m) { m.insert_or_assign(id, n); });
  }
  enginelog::info("legacy_attached",
                  fmt::format("port={} children={} reason={}", port, legacy->live_child_ids().size(),
                              port == kSlotPortA || port == kSlotPortB ? "engineUpdate" : "preEngine"));
  if (made) *made = legacy;
  // The closure holds shared pointers to both clients and the services, keeping them alive as long
  // as the thread runs.
  return start_named_thread(fmt::format("vantory-corrald-legacy-{}", port),
                            [primary, legacy, port, services] { ensure_legacy(primary, legacy, port, *services); });
}

// The peer is listed without children and without the primary's subscriptions; ensure_peer reads
// its roster in the first cycle. The caller owns the returned thread.
std::thread attach_peer(const ClientPtr& primary, std::uint16_t port, std::shared_ptr<EngineServices> services,
                        ClientPtr* made) {
  ClientPtr peer = sec_make(primary, port, ClientRole::Peer);
  primary->peers.with([&](auto& v) { v.push_back(peer); });
  if (made) *made = peer;
  return start_named_thread(fmt::format("vantory-corrald-peer-{}", port),
                            [primary, peer, port, services] { ensure_peer(primary, peer, port, *services); });
}

}  // namespace corrald_client
