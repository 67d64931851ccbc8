// The tailnet's peers as the status reader keeps them, and the hosts to wake
// after a refresh of the tailnet view.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/tailnet.hpp"

namespace tailnet {

// An IPv4 or IPv6 address as parsed.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  // The address in its standard text form.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A text as an IPv4 address (dotted quad), else as an IPv6 address; none
// when it is neither.
std::optional<IpAddress> parse_ip(std::string_view text);

// An RFC 3339 time (date, "T", "t" or a space, time of day with an optional
// fraction, then "Z", "z" or a ±HH:MM offset) as whole Unix seconds; none
// when it does not read or is not after 1970-01-01T00:00:00Z.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);
// The same time, white space around it ignored, in Unix milliseconds (the
// fraction's first three digits, fewer padded with zeros); none when it does
// not read or is not after the epoch (the zero time printed for "never").
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// A node or host name trimmed, trailing dots removed, ASCII lower case;
// none when nothing is left.
std::optional<std::string> normalise_name(std::string_view name);

// One peer of the status document's "Peer" map.
struct Peer {
  std::optional<std::int64_t> last_seen_ms;  // Unix milliseconds
  std::vector<IpAddress> addresses;       // in printed order, unreadable texts left out
  std::string cur_addr;                   // empty when absent
  std::string relay;
  std::string peer_relay;
  std::optional<std::string> dns_name;  // trimmed, trailing dots cut, ASCII lower case; none when empty
  bool online = false;
  bool active = false;
  bool operator==(const Peer&) const = default;
};

Peer convert_peer(const RawNode& node);

// The hosts to wake after a refresh, in host-id order, among those in both
// views: "tailnetOnline" for a host online now that was offline or unknown
// before; else `tailnet_reason` (when given) for a host still on the tailnet.
std::vector<std::pair<std::string, std::string>> wake_reasons(const std::map<std::string, HostReach>& now,
                                                               const std::map<std::string, HostReach>& before,
                                                               std::optional<std::string_view> tailnet_reason);

}  // namespace tailnet
