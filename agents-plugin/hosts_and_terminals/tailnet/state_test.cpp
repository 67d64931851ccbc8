// The commit of readings into host facts: log lines, wakes, whether to emit,
// freshness and forgetting removed hosts.
#include "agents-plugin/hosts_and_terminals/tailnet/state.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tailnet {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passed as now_ms, which commit only copies to read_at_ms. Freshness is judged by the separate
// Instant argument.
constexpr std::int64_t kStateNow = 1893456000000;

// Builds one peer. The name goes through normalise_name, as targets do in st_find_node, so the two
// compare equal despite a trailing dot. Each ip must parse, since the result is dereferenced
// unchecked.
Peer node(std::string dns, std::vector<std::string> ips, bool online, std::string cur = "", bool active = false,
          std::string relay = "", std::string peer_relay = "", std::optional<std::int64_t> seen = std::nullopt) {
  Peer p;
  p.dns_name = normalise_name(dns);
  for (const auto& ip : ips) p.addresses.push_back(*parse_ip(ip));
  p.online = online;
  p.cur_addr = std::move(cur);
  p.active = active;
  p.relay = std::move(relay);
  p.peer_relay = std::move(peer_relay);
  p.last_seen_ms = seen;
  return p;
}

// The node list is always set here, even when empty: running({}) means a list with no peers, not
// the absence of a list.
ParsedStatus running(std::vector<Peer> nodes) {
  ParsedStatus s;
  s.self.state = SelfState::running;
  s.nodes = std::move(nodes);
  return s;
}

// Leaves the node list unset, so commit treats hosts as it does after a failed read, although the
// status itself was parsed.
ParsedStatus stopped() {
  ParsedStatus s;
  s.self.state = SelfState::stopped;
  return s;
}

// Renders a fact as one short string, so a failed expectation prints readably. The last seen time
// is included, which tells a listed offline node from an address that no node has.
std::string show(const HostReach& fact) {
  if (const auto* on = std::get_if<Online>(&fact)) return "online/" + std::string(spelling(on->path));
  if (const auto* off = std::get_if<Offline>(&fact))
    return off->last_seen_ms ? "offline@" + std::to_string(*off->last_seen_ms) : "offline";
  if (std::holds_alternative<NotOnTailnet>(fact)) return "notOnTailnet";
  return "unknown";
}

TEST(TailnetCommit, FactsByHost) {
  // The rows differ in what host_fact looks at: a current address, an active relay of either kind,
  // a relay without activity, and an offline node with a last seen time. The final row has a short
  // first label under another domain, for the label rule.
  const std::vector<Peer> nodes = {
      node("direct.tail1.ts.net.", {"100.101.102.103"}, true, "192.0.2.1:41641"),
      node("relayed.tail1.ts.net", {"100.64.0.2"}, true, "", true, "fra"),
      node("peerrelayed.tail1.ts.net", {"100.64.0.3"}, true, "", true, "", "pr"),
      node("idle.tail1.ts.net", {"100.64.0.4"}, true, "", false, "fra"),
      node("gone.tail1.ts.net", {"100.64.0.5", "fd7a:115c:a1e0::5"}, false, "", false, "", "", 1700000000000),
      node("work.example.com", {"100.64.0.6"}, true, "x"),
  };
  struct Case {
    std::string alias;
    std::string resolved;  // empty: none
    std::string want;
  };
  const Case cases[] = {
      {"d", "100.101.102.103", "online/direct"},  // through ssh -G's host name
      {"[100.64.0.2]", "", "online/relay"},
      {"peerrelayed", "", "online/relay"},        // one label: the first label of a node name
      {"IDLE.tail1.ts.net.", "", "online/idle"},  // exact name, case and dot ignored
      {"fd7a:115c:a1e0::5", "", "offline@1700000000000"},
      {"100.64.9.9", "", "offline"},              // a tailnet address no node lists
      {"nobody.tail1.ts.net", "", "offline"},     // a MagicDNS name no node has
      {"direct.example.org", "", "notOnTailnet"}, // dotted: no first-label match
      {"work", "", "online/direct"},
      {"work.example", "", "notOnTailnet"},
      {"192.0.2.9", "", "notOnTailnet"},
  };
  TailnetState state;
  std::vector<HostEntry> hosts;
  std::map<std::string, std::string> resolved;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The snapshot is keyed by id, so each row needs its own: h10 for the first case up to h20 for
    // the last.
    hosts.push_back({"h" + std::to_string(10 + i), cases[i].alias});
    // Keyed by alias, not id. Rows without a resolved name stay out of the map, which makes commit
    // match on the alias itself.
    if (!cases[i].resolved.empty()) resolved[cases[i].alias] = cases[i].resolved;
  }
  const auto r = state.commit(Clock::now(), hosts, resolved, running(nodes), kStateNow);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(show(r.snapshot.hosts.at(hosts[i].id)), cases[i].want) << cases[i].alias;
  EXPECT_EQ(state.resolved_names(), resolved);
}

TEST(TailnetCommit, FirstCommitLogsEverythingAndWakesNobody) {
  TailnetState state;
  // Listed as h2 then h1 on purpose of the order check: the snapshot's map sorts by id, so h1 is
  // logged first. Its address is in the tailnet range but belongs to no node, hence offline.
  const std::vector<HostEntry> hosts = {{"h2", "box"}, {"h1", "100.64.0.1"}};
  const auto r = state.commit(Clock::now(), hosts, {}, running({node("box.t.ts.net", {}, true, "a")}), kStateNow);
  EXPECT_THAT(r.log_lines, ElementsAre("[vantory] INFO tailnet.self state=running key_expires_in_days=none key_expired=false",
                                       "[vantory] INFO host.tailnet host_id=h1 kind=offline path=-",
                                       "[vantory] INFO host.tailnet host_id=h2 kind=online path=direct"));
  EXPECT_TRUE(r.changed);
  EXPECT_THAT(r.wake, IsEmpty());
  EXPECT_EQ(r.snapshot.read_at_ms, kStateNow);
  const auto again = state.commit(Clock::now(), hosts, {}, running({node("box.t.ts.net", {}, true, "a")}), kStateNow + 5);
  EXPECT_THAT(again.log_lines, IsEmpty()) << "nothing changed: no lines";
  EXPECT_FALSE(again.changed) << "only now_ms differs: no emit";
  EXPECT_EQ(again.snapshot.read_at_ms, kStateNow + 5);
}

TEST(TailnetCommit, ReadFailuresLoggedOncePerReason) {
  TailnetState state;
  const std::vector<HostEntry> hosts = {{"h1", "box"}};
  // The first commit also yields self and host lines, and so do changes of state, so only the
  // warnings are kept.
  const auto warns = [](const CommitResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.log_lines)
      if (l.starts_with("[vantory] WARN")) out.push_back(l);
    return out;
  };
  // Traced through: timeout logs, its repeat is silent, the good reading resets, timeout logs
  // again, unparsed is a new reason and logs, NotInstalled resets, and unparsed logs once more.
  // That makes four lines.
  const StatusReading sequence[] = {ReadFailed{"timeout"}, ReadFailed{"timeout"}, running({}),
                                    ReadFailed{"timeout"}, ReadFailed{"unparsed"}, NotInstalled{},
                                    ReadFailed{"unparsed"}};
  std::vector<std::string> all;
  for (const auto& reading : sequence) {
    for (auto& w : warns(state.commit(Clock::now(), hosts, {}, reading, kStateNow))) all.push_back(w);
  }
  EXPECT_THAT(all, ElementsAre("[vantory] WARN tailnet.read outcome=timeout", "[vantory] WARN tailnet.read outcome=timeout",
                               "[vantory] WARN tailnet.read outcome=unparsed",
                               "[vantory] WARN tailnet.read outcome=unparsed"));
}

TEST(TailnetCommit, NoNodeListKeepsTheBenefitOfTheDoubt) {
  TailnetState state;
  const std::vector<HostEntry> hosts = {{"a", "box"}, {"b", "other"}, {"c", "100.64.0.1"}};
  // Only "box" matches a node, by its first label, so only host a is remembered as matched. Host c
  // is an unlisted address and is offline at this point.
  state.commit(Clock::now(), hosts, {}, running({node("box.t.ts.net", {}, true)}), kStateNow);
  for (const StatusReading& reading : {StatusReading(NotInstalled{}), StatusReading(ReadFailed{"exit"}),
                                       StatusReading(stopped())}) {
    // Repeating this is possible because readings without a list leave the remembered match in
    // place.
    const auto r = state.commit(Clock::now(), hosts, {}, reading, kStateNow);
    EXPECT_EQ(show(r.snapshot.hosts.at("a")), "unknown") << "matched before";
    EXPECT_EQ(show(r.snapshot.hosts.at("b")), "notOnTailnet");
    EXPECT_EQ(show(r.snapshot.hosts.at("c")), "unknown") << "a tailnet address";
  }
  const auto na = state.commit(Clock::now(), hosts, {}, NotInstalled{}, kStateNow);
  EXPECT_EQ(na.snapshot.self.state, SelfState::not_installed);
  const auto failed = state.commit(Clock::now(), hosts, {}, ReadFailed{"exit"}, kStateNow);
  EXPECT_EQ(failed.snapshot.self.state, SelfState::unknown);

  // a removed host is forgotten: back, it is no longer given the doubt
  state.commit(Clock::now(), {{"b", "other"}}, {}, NotInstalled{}, kStateNow);
  // The commit with b alone dropped a from the remembered matches, so "box" has nothing in its
  // favour now. Host c is still unknown, since its address alone earns that.
  const auto back = state.commit(Clock::now(), hosts, {}, NotInstalled{}, kStateNow);
  EXPECT_EQ(show(back.snapshot.hosts.at("a")), "notOnTailnet");
  EXPECT_EQ(back.snapshot.hosts.size(), 3u);
  // No line for b, whose words did not change, and none for this computer, whose change to
  // notInstalled was logged by the commit before.
  EXPECT_THAT(back.log_lines, ElementsAre("[vantory] INFO host.tailnet host_id=a kind=notOnTailnet path=-",
                                          "[vantory] INFO host.tailnet host_id=c kind=unknown path=-"))
      << "removed hosts' logged words are forgotten too";
}

TEST(TailnetCommit, Wakes) {
  TailnetState state;
  const std::vector<HostEntry> hosts = {{"a", "box"}, {"b", "idle"}, {"c", "elsewhere"}, {"d", "100.64.0.9"}};
  // The second node has no current address and is not active, so it is online with path idle. Host
  // d's address belongs to neither node and reads as offline.
  const auto t = [&](bool box_online) {
    return running({node("box.t.ts.net", {}, box_online, "x"), node("idle.t.ts.net", {}, true)});
  };
  state.commit(Clock::now(), hosts, {}, t(false), kStateNow);
  // Both readings are running with an unexpired key, so there is no common reason: a is woken for
  // its own change, and b was online already.
  auto r = state.commit(Clock::now(), hosts, {}, t(true), kStateNow);
  EXPECT_THAT(r.wake, ElementsAre(std::pair<std::string, std::string>("a", "tailnetOnline")));
  r = state.commit(Clock::now(), hosts, {}, stopped(), kStateNow);
  EXPECT_THAT(r.wake, IsEmpty());
  // The stopped reading had no list, so a and b became unknown through their earlier match and d
  // through its address. Now d goes from unknown to offline, yet is woken for the common reason.
  r = state.commit(Clock::now(), hosts, {}, t(true), kStateNow);
  using W = std::pair<std::string, std::string>;
  EXPECT_THAT(r.wake, ElementsAre(W("a", "tailnetOnline"), W("b", "tailnetOnline"), W("d", "tailscaleRunning")))
      << "unknown to online is tailnetOnline; c is not on the tailnet";
  // a host added now had no fact before: not woken
  auto more = hosts;
  more.push_back({"e", "box"});
  r = state.commit(Clock::now(), more, {}, stopped(), kStateNow);
  r = state.commit(Clock::now(), more, {}, t(true), kStateNow);
  // These are a, b, d and e. The stopped commit gave e its first fact, notOnTailnet because its id
  // had never matched, so this commit has an earlier fact to compare.
  EXPECT_EQ(r.wake.size(), 4u);

  // the key renewed
  ParsedStatus expired = t(true);
  // The state stays running throughout, so commit passes over the tailscaleRunning branch and
  // reaches the key comparison.
  expired.self.key_expired = true;
  expired.self.key_expires_in_days = 0;
  state.commit(Clock::now(), more, {}, expired, kStateNow);
  // No host's reachability changes here, so the wakes come from the renewed key alone. Host d is
  // offline before and after and is woken too; c, not on the tailnet, is left out.
  r = state.commit(Clock::now(), more, {}, t(true), kStateNow);
  EXPECT_THAT(r.wake, ElementsAre(W("a", "keyRenewed"), W("b", "keyRenewed"), W("d", "keyRenewed"), W("e", "keyRenewed")));
}

TEST(TailnetCommit, Fresh) {
  TailnetState state;
  // Every time below is an offset from this one instant, so the test needs no sleeping and does
  // not depend on its own speed.
  const Instant t0 = Clock::now();
  EXPECT_FALSE(state.fresh(t0));
  // Freshness counts from the commit, whatever the reading was; NotInstalled sets it as well as a
  // parsed status.
  state.commit(t0, {{"a", "box"}}, {}, NotInstalled{}, kStateNow);
  EXPECT_TRUE(state.fresh(t0 + 1900ms));
  // The comparison is strict: an age of exactly the default 2 s is no longer fresh.
  EXPECT_FALSE(state.fresh(t0 + 2000ms));
  EXPECT_TRUE(state.fresh(t0 - 5s)) << "the clock went back";
  EXPECT_TRUE(state.fresh(t0 + 2000ms, 3s)) << "the window is a parameter";
}

}  // namespace
}  // namespace tailnet
