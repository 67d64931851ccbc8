/*
 * Turns the raw node records of a tailnet status into Peer values and picks the hosts to wake
 * after a refresh. convert_peer sends each text field that needs parsing through the address, time
 * and name parsers, which answer nullopt for unreadable text, so one bad field never costs the
 * whole peer. wake_reasons is separate: it compares two reach maps by host id. Nothing here keeps
 * state between calls.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/peers.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "kit/civil_time.hpp"
#include "kit/utf8.hpp"

namespace tailnet {

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

namespace {

// The time exactly as written (no white space around it), in Unix milliseconds.
std::optional<std::int64_t> pe_parse_ms(std::string_view s) {
  const std::optional<kit::IsoFields> f = kit::read_iso_fields(s, "Tt ");
  // Something left after the parsed fields, even one blank, refuses the text.
  if (!f || f->end != s.size()) return std::nullopt;
  // The month is checked first, so days_in_month is only called with 1 to 12. A leap second
  // written as 60 is refused.
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > kit::days_in_month(f->year, f->month) || f->hour > 23 ||
      f->minute > 59 || f->second > 59)
    return std::nullopt;
  if (f->point && f->fraction.empty()) return std::nullopt;
  const bool offset =
      f->zone == kit::IsoZone::offset && f->offset_colon == ':' && f->offset_hours <= 23 && f->offset_minutes <= 59;
  if (f->zone != kit::IsoZone::utc && !offset) return std::nullopt;
  const std::int64_t ms = f->epoch_seconds() * 1000 + static_cast<std::int64_t>(f->fraction_in(3));
  if (ms <= 0) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  const auto ms = pe_parse_ms(s);
  // Half a second after the epoch is 500 ms, valid in milliseconds but 0 in whole seconds, so it
  // is refused here.
  if (!ms || *ms < 1000) return std::nullopt;
  return *ms / 1000;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) { return pe_parse_ms(kit::trim_white_space(s)); }

std::optional<std::string> normalise_name(std::string_view name) {
  name = kit::trim_white_space(name);
  while (name.ends_with('.')) name.remove_suffix(1);
  // Tested after the dots are cut, so "..." gives no name.
  if (name.empty()) return std::nullopt;
  std::string out(name);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

Peer convert_peer(const RawNode& node) {
  Peer out;
  if (node.dns_name) out.dns_name = normalise_name(*node.dns_name);
  if (node.tailscale_ips) {
    for (const auto& text : *node.tailscale_ips) {
      if (auto ip = parse_ip(text)) out.addresses.push_back(*ip);
    }
  }
  out.cur_addr = node.cur_addr.value_or("");
  out.relay = node.relay.value_or("");
  out.peer_relay = node.peer_relay.value_or("");
  if (node.last_seen) out.last_seen_ms = parse_rfc3339_ms(*node.last_seen);
  out.online = node.online;
  out.active = node.active;
  return out;
}

std::vector<std::pair<std::string, std::string>> wake_reasons(const std::map<std::string, HostReach>& now,
                                                               const std::map<std::string, HostReach>& before,
                                                               std::optional<std::string_view> tailnet_reason) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, reach] : now) {
    const auto was = before.find(id);
    // A host seen for the first time gets no reason, even when it is online.
    if (was == before.end()) continue;
    // Coming from NotOnTailnet does not count as coming online; such a host can only get
    // `tailnet_reason`.
    const bool came_online = std::holds_alternative<Online>(reach) &&
                             (std::holds_alternative<Offline>(was->second) || std::holds_alternative<Unknown>(was->second));
    if (came_online)
      out.emplace_back(id, "tailnetOnline");
    else if (tailnet_reason && !std::holds_alternative<NotOnTailnet>(reach))
      out.emplace_back(id, std::string(*tailnet_reason));
  }
  return out;
}

}  // namespace tailnet
