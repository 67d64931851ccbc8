// The two record families that cross the tailnet seam: the node records read
// from what `tailscale status --json` prints (the members "Self" and "Peer"),
// and the tailnet view written for the web interface ("agents:tailnet",
// `host_tailnet_status`). The view is only ever written, never read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace tailnet {

// One node as printed: the local node under "Self", each peer under "Peer".
// Texts are kept as printed; the times are not interpreted here.
struct RawNode {
  std::optional<std::string> dns_name;                   // "DNSName"
  std::optional<std::vector<std::string>> tailscale_ips;  // "TailscaleIPs"; absent differs from empty
  bool online = false;                                   // "Online"
  bool active = false;                                   // "Active"
  std::optional<std::string> cur_addr;                   // "CurAddr"
  std::optional<std::string> relay;                      // "Relay"
  std::optional<std::string> peer_relay;                 // "PeerRelay"
  std::optional<std::string> last_seen;                  // "LastSeen"
  std::optional<std::string> key_expiry;                 // "KeyExpiry"
  bool expired = false;                                  // "Expired"
  bool operator==(const RawNode&) const = default;
};

// The peers by node key. Their order means nothing to any reader.
using RawNodes = std::map<std::string, RawNode>;

// One node value: an object (or an array of the values in declared order).
// Unknown members are skipped; a member named twice, a wrong kind, or null
// for a boolean fails.
json::Result<RawNode> read_raw_node(const json::Buffered& value);
// The value of "Self": null is no node.
json::Result<std::optional<RawNode>> read_optional_raw_node(const json::Buffered& value);
// The value of "Peer": null is no peers; a node key named again keeps the later node.
json::Result<RawNodes> read_raw_nodes(const json::Buffered& value);

enum class SelfState : std::uint8_t { running, stopped, needs_login, starting, not_installed, unknown };
enum class ReachPath : std::uint8_t { direct, relay, idle };

// "running", "stopped", "needsLogin", "starting", "notInstalled", "unknown".
std::string_view spelling(SelfState state);
// "direct", "relay", "idle".
std::string_view spelling(ReachPath path);

struct SelfStatus {
  SelfState state = SelfState::unknown;                // "state"
  std::optional<std::uint32_t> key_expires_in_days;    // "keyExpiresInDays"; 0 once expired, absent when unknown
  bool key_expired = false;                            // "keyExpired"
  bool operator==(const SelfStatus&) const = default;
};

// How a workspace host is reached over the tailnet.
struct Online {
  ReachPath path = ReachPath::idle;
  bool operator==(const Online&) const = default;
};
struct Offline {
  std::optional<std::int64_t> last_seen_ms;  // milliseconds since the Unix epoch, absent when unknown
  bool operator==(const Offline&) const = default;
};
struct NotOnTailnet {
  bool operator==(const NotOnTailnet&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
using HostReach = std::variant<Online, Offline, NotOnTailnet, Unknown>;

// The view. Hosts are keyed by workspace host id, held in byte order.
struct TailnetSnapshot {
  SelfStatus self;                          // "self"
  std::map<std::string, HostReach> hosts;   // "hosts"
  std::int64_t read_at_ms = 0;              // "readAtMs": when it was read, milliseconds since the Unix epoch

  // Whether both say the same about the tailnet: everything but read_at_ms.
  bool same_facts(const TailnetSnapshot& other) const;
};

// Appends the compact JSON of the view: every member always written, absent
// values as null, hosts in ascending byte order of their ids.
void write_snapshot(std::string& out, const TailnetSnapshot& snapshot);

}  // namespace tailnet
