/*
 * Checks the peer conversion on a JSON status document, the time parser on a table of texts, and
 * the wake reasons on two hand-made reach maps. The conversion test runs the JSON reader and
 * read_raw_nodes first, so it also covers the way from printed text to Peer.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/peers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace tailnet {
namespace {

// The "Peer" map of a status document in the form `tailscale status --json` prints.
RawNodes peers_of(std::string_view text) {
  json::Arena arena;
  auto value = json::read_document(text, arena);
  EXPECT_TRUE(value);
  auto nodes = read_raw_nodes(*value);
  EXPECT_TRUE(nodes);
  // An empty map after a failed read lets the caller's size check stop the test before it looks up
  // a key.
  return nodes ? *nodes : RawNodes{};
}

TEST(TailnetPeer, ConvertsTheStatusProgramsPeerRecords) {
  const auto peers = peers_of(R"({
    "nodekey:aa": {"ID":"n1","HostName":"build","DNSName":"  Build-Box.Tail1.TS.net.. ","OS":"linux",
      "TailscaleIPs":["100.64.0.7","not-an-address","fd7a:115c:a1e0::7","100.64.0.256"],
      "CurAddr":"192.0.2.1:41641","Relay":"fra","PeerRelay":"","Online":true,"Active":true,
      "LastSeen":"2024-05-01T12:00:00+02:00","KeyExpiry":"2025-01-01T00:00:00Z","Expired":false},
    "nodekey:bb": {"DNSName":"...","TailscaleIPs":[],"LastSeen":"0001-01-01T00:00:00Z"},
    "nodekey:cc": {"DNSName":"old.tail1.ts.net.","LastSeen":"2024-02-30T00:00:00Z"}
  })");
  ASSERT_EQ(peers.size(), 3u);
  const Peer a = convert_peer(peers.at("nodekey:aa"));
  EXPECT_EQ(a.dns_name, "build-box.tail1.ts.net");
  ASSERT_EQ(a.addresses.size(), 2u);
  EXPECT_EQ(a.addresses[0].text(), "100.64.0.7");
  EXPECT_FALSE(a.addresses[0].v6);
  EXPECT_EQ(a.addresses[1].text(), "fd7a:115c:a1e0::7");
  EXPECT_TRUE(a.addresses[1].v6);
  // Noon at +02:00 is 10:00 UTC, or 1714557600 seconds.
  EXPECT_EQ(a.last_seen_ms, 1714557600000);
  EXPECT_EQ(a.cur_addr, "192.0.2.1:41641");
  EXPECT_EQ(a.relay, "fra");
  EXPECT_TRUE(a.online && a.active);

  const Peer b = convert_peer(peers.at("nodekey:bb"));
  EXPECT_FALSE(b.dns_name) << "only dots: no name";
  EXPECT_TRUE(b.addresses.empty());
  // The year 1 lies before the epoch, so its milliseconds are negative and the parser gives none.
  EXPECT_FALSE(b.last_seen_ms) << "the year 1 is no time";
  EXPECT_EQ(b.cur_addr, "");
  EXPECT_FALSE(b.online || b.active);
  EXPECT_FALSE(convert_peer(peers.at("nodekey:cc")).last_seen_ms) << "no 30 February";
}

// At offset -01:30, 10:00 is 11:30 UTC, hence the 5400 seconds added. The nine-digit fraction is
// dropped from whole seconds. The row with a trailing blank fails because only the millisecond
// parser trims.
TEST(TailnetPeer, Rfc3339Table) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:01Z", 1},
      {"1970-01-01T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-05-01t10:00:00.123456789z", 1714557600},
      {"2024-05-01 10:00:00Z", 1714557600},
      {"2024-05-01T10:00:00-01:30", 1714557600 + 5400},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"2024-5-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339_seconds(text), want) << text;
}

// Each host id names its case. "g-new" is missing from `before`, so it gets no reason in either
// call.
TEST(TailnetWake, ReasonsByHost) {
  const std::map<std::string, HostReach> before{
      {"a-unknown", Unknown{}}, {"b-offline", Offline{}}, {"c-online", Online{ReachPath::direct}},
      {"d-off-tailnet", NotOnTailnet{}}, {"e-stays-off", Offline{}}, {"f-was-off-tailnet", NotOnTailnet{}}};
  const std::map<std::string, HostReach> now{
      {"a-unknown", Online{ReachPath::relay}}, {"b-offline", Online{ReachPath::idle}},
      {"c-online", Online{ReachPath::direct}}, {"d-off-tailnet", NotOnTailnet{}},
      {"e-stays-off", Offline{}}, {"f-was-off-tailnet", Online{ReachPath::direct}}, {"g-new", Online{}}};
  using Reasons = std::vector<std::pair<std::string, std::string>>;
  // Without a tailnet reason only the change from unknown or offline to online counts, so
  // "f-was-off-tailnet" is absent although it is online now.
  EXPECT_EQ(wake_reasons(now, before, std::nullopt),
            (Reasons{{"a-unknown", "tailnetOnline"}, {"b-offline", "tailnetOnline"}}));
  // Coming online takes precedence over the given reason for the first two hosts. "e-stays-off" is
  // woken while offline because it is still on the tailnet; "d-off-tailnet" is not.
  EXPECT_EQ(wake_reasons(now, before, "keyRenewed"),
            (Reasons{{"a-unknown", "tailnetOnline"},
                     {"b-offline", "tailnetOnline"},
                     {"c-online", "keyRenewed"},
                     {"e-stays-off", "keyRenewed"},
                     {"f-was-off-tailnet", "keyRenewed"}}));
}

}  // namespace
}  // namespace tailnet
