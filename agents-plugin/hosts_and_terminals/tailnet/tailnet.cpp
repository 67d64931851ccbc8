/*
 * Reads node records from buffered JSON into raw values, and writes a finished snapshot out as
 * JSON. The map and optional readers add their own handling of null and leave each record to the
 * single-node reader. The writer takes its words from the spelling functions, which the log lines
 * in state.cpp use as well, so changing a word here changes both.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/tailnet.hpp"

#include <utility>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace tailnet {
namespace {

using json::Field;
using json::Presence;

// The position in this table is the index read_raw_node passes to `f`: LastSeen is 7, for example.
// Inserting or moving an entry means renumbering those calls, and the presence given here should
// agree with the call used there.
constexpr Field kNodeFields[] = {
    {"DNSName", Presence::optional},  {"TailscaleIPs", Presence::optional}, {"Online", Presence::defaulted},
    {"Active", Presence::defaulted},  {"CurAddr", Presence::optional},      {"Relay", Presence::optional},
    {"PeerRelay", Presence::optional}, {"LastSeen", Presence::optional},    {"KeyExpiry", Presence::optional},
    {"Expired", Presence::defaulted},
};

template <class W>
void key(W& w, std::string_view k) {
  // Host ids are arbitrary strings, so they come through here, while the fixed key names go
  // straight to the writer. Valid ids are written unchanged.
  if (kit::valid_utf8(k)) w.key(k);
  else w.key(kit::lossy_utf8(k));
}

template <class W>
void host_reach(W& w, const HostReach& reach) {
  w.begin_object();
  w.key("kind");
  if (const auto* online = std::get_if<Online>(&reach)) {
    w.string("online");
    w.key("path");
    w.string(spelling(online->path));
  } else if (const auto* offline = std::get_if<Offline>(&reach)) {
    w.string("offline");
    w.key("lastSeenMs");
    // An offline host has this key even when the time is not known, with null as its value.
    if (offline->last_seen_ms) w.i64(*offline->last_seen_ms);
    else w.null();
  } else if (std::holds_alternative<NotOnTailnet>(reach)) {
    w.string("notOnTailnet");
  } else {
    w.string("unknown");
  }
  w.end_object();
}

}  // namespace

json::Result<RawNode> read_raw_node(const json::Buffered& value) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(value, "struct RawNode", kNodeFields));
  RawNode n;
  VANTORY_TRY(n.dns_name, f.optional(0, json::to_string));
  VANTORY_TRY(n.tailscale_ips, f.optional(1, json::to_string_list));
  VANTORY_TRY(n.online, f.defaulted(2, json::to_bool, false));
  VANTORY_TRY(n.active, f.defaulted(3, json::to_bool, false));
  VANTORY_TRY(n.cur_addr, f.optional(4, json::to_string));
  VANTORY_TRY(n.relay, f.optional(5, json::to_string));
  VANTORY_TRY(n.peer_relay, f.optional(6, json::to_string));
  VANTORY_TRY(n.last_seen, f.optional(7, json::to_string));
  VANTORY_TRY(n.key_expiry, f.optional(8, json::to_string));
  VANTORY_TRY(n.expired, f.defaulted(9, json::to_bool, false));
  return n;
}

json::Result<std::optional<RawNode>> read_optional_raw_node(const json::Buffered& value) {
  // Null is a successful read of no node, distinct from an error.
  if (value.is_null()) return std::nullopt;
  RawNode n;
  VANTORY_TRY(n, read_raw_node(value));
  return std::optional(std::move(n));
}

json::Result<RawNodes> read_raw_nodes(const json::Buffered& value) {
  // Null reads as an empty map, while any other value that is not an object is an error.
  if (value.is_null()) return RawNodes{};
  if (value.kind() != json::Kind::object) return std::unexpected(json::wrong_type(value, "a map"));
  RawNodes out;
  for (const json::Member& m : value.members()) {
    RawNode n;
    VANTORY_TRY(n, read_raw_node(m.value));
    // Should a key occur twice among the members, the later node replaces the earlier.
    out.insert_or_assign(std::string(m.key), std::move(n));
  }
  return out;
}

std::string_view spelling(SelfState state) {
  switch (state) {
    case SelfState::running: return "running";
    case SelfState::stopped: return "stopped";
    case SelfState::needs_login: return "needsLogin";
    case SelfState::starting: return "starting";
    case SelfState::not_installed: return "notInstalled";
    case SelfState::unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator is not handled above.
  return "unknown";
}

std::string_view spelling(ReachPath path) {
  switch (path) {
    case ReachPath::direct: return "direct";
    case ReachPath::relay: return "relay";
    case ReachPath::idle: return "idle";
  }
  return "idle";
}

bool TailnetSnapshot::same_facts(const TailnetSnapshot& other) const {
  // read_at_ms is left out; otherwise nearly every commit would count as a change for the page.
  return self == other.self && hosts == other.hosts;
}

void write_snapshot(std::string& out, const TailnetSnapshot& snapshot) {
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("self");
  w.begin_object();
  w.key("state");
  w.string(spelling(snapshot.self.state));
  w.key("keyExpiresInDays");
  // Null means no expiry is given, which keeps it apart from 0 days.
  if (snapshot.self.key_expires_in_days) w.u64(*snapshot.self.key_expires_in_days);
  else w.null();
  w.key("keyExpired");
  w.boolean(snapshot.self.key_expired);
  w.end_object();
  w.key("hosts");
  w.begin_object();
  // std::map orders std::string keys as unsigned bytes: "H1" before "h1".
  for (const auto& [id, reach] : snapshot.hosts) {
    key(w, id);
    host_reach(w, reach);
  }
  w.end_object();
  w.key("readAtMs");
  w.i64(snapshot.read_at_ms);
  w.end_object();
}

}  // namespace tailnet
