#include "agents-plugin/hosts_and_terminals/tailnet/peers.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "kit/utf8.hpp"

namespace tailnet {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t pe_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool pe_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `n` digits at `at` of `s` as a number.
std::optional<unsigned> pe_digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

}  // namespace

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
  if (s.size() < 20) return std::nullopt;
  const auto year = pe_digits(s, 0, 4);
  const auto month = pe_digits(s, 5, 2);
  const auto day = pe_digits(s, 8, 2);
  const auto hour = pe_digits(s, 11, 2);
  const auto minute = pe_digits(s, 14, 2);
  const auto second = pe_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const unsigned month_days = kDays[*month - 1] + (*month == 2 && pe_leap(*year) ? 1 : 0);
  if (*day > month_days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    const std::size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (at - first < 3) millis = millis * 10 + (s[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    for (std::size_t n = at - first; n < 3; ++n) millis *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const auto oh = pe_digits(s, at + 1, 2);
    const auto om = pe_digits(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (s[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t secs = pe_days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                            offset;
  const std::int64_t ms = secs * 1000 + millis;
  if (ms <= 0) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  const auto ms = pe_parse_ms(s);
  if (!ms || *ms < 1000) return std::nullopt;
  return *ms / 1000;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) { return pe_parse_ms(kit::trim_white_space(s)); }

std::optional<std::string> normalise_name(std::string_view name) {
  name = kit::trim_white_space(name);
  while (name.ends_with('.')) name.remove_suffix(1);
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
    if (was == before.end()) continue;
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
