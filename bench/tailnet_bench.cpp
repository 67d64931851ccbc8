// A tailnet status of 2,000 peers (about 2 MiB, as `tailscale status --json`
// prints it) read into the facts of 50 workspace hosts, no process started,
// against Boost.JSON's parse of the same bytes.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/reading.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/state.hpp"

namespace {

// The indexes hosts() picks go up to 49 * 39 = 1911, so this count must stay above that or some
// aliases would name peers that are not in the text.
constexpr int kPeers = 2000;
constexpr int kHosts = 50;
// A fixed clock keeps the result independent of the day of the run: the text's last writes lie
// just before this instant and its key expiries months after it.
constexpr std::int64_t kNow = 1893456000000;  // 2030-01-01T00:00:00Z

// The pair (a, b) differs for each peer, which keeps the addresses distinct; a runs from 0 to 7
// here. Peer 1911 has a = 7 and b = 161, so it gets 100.71.161.134.
std::string peer(int i) {
  const int a = i / 250, b = i % 250;
  // Doubled braces print as single ones; the numbered fields let one argument serve several
  // places. Every fourth peer, starting with 0, is offline.
  return fmt::format(
      R"("nodekey:{0:064x}":{{"ID":"n{0}CNTRL","PublicKey":"nodekey:{0:064x}","HostName":"box-{0}",)"
      R"("DNSName":"box-{0}.tail1234.ts.net.","OS":"linux","UserID":{1},)"
      R"("TailscaleIPs":["100.{2}.{3}.{4}","fd7a:115c:a1e0::{0:x}"],"AllowedIPs":["100.{2}.{3}.{4}/32","fd7a:115c:a1e0::{0:x}/128"],)"
      R"("Addrs":["192.0.2.{4}:41641","[2001:db8::{0:x}]:41641"],"CurAddr":"{5}","Relay":"fra","PeerRelay":"",)"
      R"("RxBytes":{6},"TxBytes":{7},"Created":"2024-03-01T10:00:00.123456789Z","LastWrite":"2029-12-31T23:59:00Z",)"
      R"("LastSeen":"2029-12-31T23:{8:02}:00Z","LastHandshake":"2029-12-31T23:58:30Z","Online":{9},)"
      R"("ExitNode":false,"ExitNodeOption":false,"Active":{10},"PeerAPIURL":["http://100.{2}.{3}.{4}:51234"],)"
      R"("Capabilities":["https://tailscale.com/cap/file-sharing","https://tailscale.com/cap/ssh"],)"
      R"("InNetworkMap":true,"InMagicSock":true,"InEngine":true,"KeyExpiry":"2030-06-01T00:00:00Z"}})",
      i, 1000 + i % 7, 64 + a % 64, b, 1 + i % 254, i % 3 == 0 ? "192.0.2.7:41641" : "", i * 1013, i * 331, i % 60,
      i % 4 != 0 ? "true" : "false", i % 2 == 0 ? "true" : "false");
}

// Built on the first call, before either timed loop, and then shared, so both benchmarks read the
// same bytes.
const std::string& status_text() {
  static const std::string text = [] {
    std::string out = R"({"Version":"1.80.0-t","TUN":true,"BackendState":"Running","HaveNodeKey":true,)"
                      R"("AuthURL":"","TailscaleIPs":["100.64.0.1","fd7a:115c:a1e0::1"],)"
                      R"("Self":{"ID":"self","DNSName":"me.tail1234.ts.net.","Online":true,)"
                      R"("KeyExpiry":"2030-03-01T00:00:00Z"},"Health":[],"MagicDNSSuffix":"tail1234.ts.net",)"
                      R"("CurrentTailnet":{"Name":"me@example.com","MagicDNSSuffix":"tail1234.ts.net",)"
                      R"("MagicDNSEnabled":true},"CertDomains":["me.tail1234.ts.net"],"Peer":{)";
    for (int i = 0; i < kPeers; ++i) {
      // JSON allows no trailing comma, so the separator goes before each peer but the first.
      if (i) out += ',';
      out += peer(i);
    }
    out += R"(},"User":null,"ClientVersion":null})";
    return out;
  }();
  return text;
}

// 50 hosts spread over the peers: names, one-label names and addresses, and
// a few that are not on the tailnet.
std::vector<tailnet::HostEntry> hosts() {
  std::vector<tailnet::HostEntry> out;
  for (int h = 0; h < kHosts; ++h) {
    // For h % 4 == 0 this index is a multiple of 4, which peer() marks offline; in cases 1 and 2
    // it never is, so those hosts name online peers.
    const int i = h * 39;
    std::string alias;
    switch (h % 4) {
      case 0: alias = fmt::format("box-{}.tail1234.ts.net", i); break;
      case 1: alias = fmt::format("box-{}", i); break;
      case 2: alias = fmt::format("100.{}.{}.{}", 64 + (i / 250) % 64, i % 250, 1 + i % 254); break;
      default: alias = fmt::format("build-{}.example.com", h); break;
    }
    out.push_back({fmt::format("h{:02}", h), std::move(alias)});
  }
  return out;
}

void BM_tailnet_read(benchmark::State& state) {
  const std::string& text = status_text();
  const auto list = hosts();
  // Lives across iterations, so only the first commit meets a new state.
  tailnet::TailnetState tailnet;
  std::size_t online = 0;
  for (auto _ : state) {
    auto parsed = tailnet::parse_status(text, kNow);
    if (!parsed) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError("the status did not read");
      return;
    }
    auto result = tailnet.commit(tailnet::Clock::now(), list, {}, std::move(*parsed), kNow);
    // Reset each round, so the counter reports the last round's count and not a sum over
    // iterations.
    online = 0;
    for (const auto& [id, fact] : result.snapshot.hosts) online += std::holds_alternative<tailnet::Online>(fact);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["status_bytes"] = static_cast<double>(text.size());
  state.counters["hosts_online"] = static_cast<double>(online);
}
BENCHMARK(BM_tailnet_read)->Unit(benchmark::kMillisecond);

void BM_boost_json_parse(benchmark::State& state) {
  const std::string& text = status_text();
  for (auto _ : state) {
    // The value is destroyed at the end of each round, so freeing it is timed as well.
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_boost_json_parse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
