// Finding and running tailscale, reading its JSON, `ssh -G`'s hostname line
// and the text rules the host matching shares.
#include "agents-plugin/hosts_and_terminals/tailnet/reading.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tailnet/fake_tailscale.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace tailnet {
namespace {

using tailnet_test::FakeTailscale;
using tailnet_test::status_json;

// Midnight UTC, so the day counts expected in KeyFacts can be read off the dates.
constexpr std::int64_t kNow = 1893456000000;  // 2030-01-01T00:00:00Z

TEST(TailnetParse, BackendStates) {
  const std::pair<std::string_view, SelfState> cases[] = {
      {"Running", SelfState::running},         {"Stopped", SelfState::stopped},
      {"NeedsLogin", SelfState::needs_login},  {"NeedsMachineAuth", SelfState::needs_login},
      {"Starting", SelfState::starting},       {"NoState", SelfState::starting},
      {"InUseOtherUser", SelfState::unknown},
  };
  // Every case carries this same peer, so a missing node list can only come from the state.
  const std::string peer = R"("nodekey:a":{"DNSName":"a.tail.ts.net.","Online":true})";
  for (const auto& [word, want] : cases) {
    auto parsed = parse_status(status_json(word, peer), kNow);
    ASSERT_TRUE(parsed) << word;
    EXPECT_EQ(parsed->self.state, want) << word;
    EXPECT_EQ(parsed->nodes.has_value(), want == SelfState::running) << word << ": nodes only while running";
  }
}

TEST(TailnetParse, Unparsed) {
  // In turn: empty text, no JSON, the required member missing, a number where text is needed, an
  // array at the top, a peer with a wrongly typed member, and one member given twice. A single bad
  // peer spoils the whole reading.
  for (const char* text : {"", "not json", R"({"Self":{}})", R"({"BackendState":7})", R"([1,2])",
                           R"({"BackendState":"Running","Peer":{"k":{"Online":"yes"}}})",
                           R"({"BackendState":"Running","BackendState":"Stopped"})"}) {
    auto parsed = parse_status(text, kNow);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "unparsed") << text;
  }
  auto bare = parse_status(R"({"BackendState":"Running"})", kNow);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->nodes && bare->nodes->empty()) << "no Peer member: running with no peers";
}

TEST(TailnetParse, KeyFacts) {
  struct Case {
    std::string self;
    std::optional<std::uint32_t> days;
    bool expired;
  };
  // Expired wins over a date a year ahead, while an unreadable date and the zero time both leave
  // the expiry unknown. A key is expired from the very millisecond it names: a date equal to kNow
  // is expired, one 1 ms later is not. In the last row 00:00 at +02:00 is 22:00 UTC the day
  // before, so 29 days and 22 hours remain, which count as 29.
  const Case cases[] = {
      {"null", std::nullopt, false},
      {R"({"Expired":true,"KeyExpiry":"2031-01-01T00:00:00Z"})", 0, true},
      {R"({})", std::nullopt, false},
      {R"({"KeyExpiry":"soon"})", std::nullopt, false},
      {R"({"KeyExpiry":"0001-01-01T00:00:00Z"})", std::nullopt, false},
      {R"({"KeyExpiry":"2029-12-31T23:59:59Z"})", 0, true},
      {R"({"KeyExpiry":"2030-01-01T00:00:00Z"})", 0, true},
      {R"({"KeyExpiry":"2030-01-01T00:00:00.001Z"})", 0, false},
      {R"({"KeyExpiry":"2030-01-02T23:59:59Z"})", 1, false},
      {R"({"KeyExpiry":"2030-01-31T00:00:00+02:00"})", 29, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_status(status_json("Running", "", c.self), kNow);
    ASSERT_TRUE(parsed) << c.self;
    EXPECT_EQ(parsed->self.key_expires_in_days, c.days) << c.self;
    EXPECT_EQ(parsed->self.key_expired, c.expired) << c.self;
  }
}

TEST(TailnetParse, NodesFromPeers) {
  // The first node has values that need work: a name in mixed case with a closing dot, an address
  // that cannot be read and an empty CurAddr. The second has only the zero time, which shows that
  // absent members are no fault.
  const std::string peers =
      R"("nodekey:a":{"DNSName":"Box.Tail1.TS.NET.","TailscaleIPs":["100.64.0.7","bogus","fd7a:115c:a1e0::7"],)"
      R"("Online":true,"Active":true,"CurAddr":"","Relay":"fra","LastSeen":"2030-01-02T03:04:05.5Z"},)"
      R"("nodekey:b":{"LastSeen":"0001-01-01T00:00:00Z"})";
  auto parsed = parse_status(status_json("Running", peers), kNow);
  ASSERT_TRUE(parsed && parsed->nodes);
  ASSERT_EQ(parsed->nodes->size(), 2u);
  const Peer& a = parsed->nodes->at(0);
  EXPECT_EQ(a.dns_name, "box.tail1.ts.net");
  ASSERT_EQ(a.addresses.size(), 2u) << "the bad entry is left out, the good ones kept";
  EXPECT_EQ(a.addresses[0].text(), "100.64.0.7");
  EXPECT_EQ(a.addresses[1].text(), "fd7a:115c:a1e0::7");
  EXPECT_EQ(a.relay, "fra");
  EXPECT_TRUE(a.online && a.active);
  EXPECT_EQ(a.last_seen_ms, 1893553445500) << "the fraction gives 500 ms";
  EXPECT_FALSE(parsed->nodes->at(1).last_seen_ms) << "the zero time is no time";
  EXPECT_FALSE(parsed->nodes->at(1).dns_name);
}

TEST(TailnetText, Timestamps) {
  // The fraction is read by place: .05 is 50 ms, and digits after the third are dropped, so
  // .123999 is 123 ms. An offset is taken off to reach UTC: +02:00 gives 7,200,000 ms less and
  // -00:30 gives 1,800,000 ms more. Blanks at the ends, a small z and a space for the T are
  // accepted; a missing zone or an offset without its colon is not.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"2030-01-02T03:04:05Z", 1893553445000},
      {"2030-01-02T03:04:05.5Z", 1893553445500},
      {"  2030-01-02T03:04:05.123999z ", 1893553445123},
      {"2030-01-02T03:04:05.05Z", 1893553445050},
      {"2030-01-02T03:04:05+02:00", 1893553445000 - 7200000},
      {"2030-01-02 03:04:05-00:30", 1893553445000 + 1800000},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2030-13-02T03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-01-02T03:04:05+0200", std::nullopt},
      {"2030-01-02T03:04:05+02x00", std::nullopt},
      {"2030-01-02T03:04:60Z", std::nullopt},  // no leap second
      {"2030-01-02T03:04:05.Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339_ms(text), want) << text;
}

TEST(TailnetText, TailnetAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"100.100.1.2", true},        {"[100.100.1.2]", true},     {" 100.64.0.0 ", true},
      {"100.127.255.255", true},    {"100.128.0.1", false},      {"100.63.255.255", false},
      {"fd7a:115c:a1e0::1", true},  {"[fd7a:115c:a1e0:ab::2]", true}, {"fd7a:115c:a1e1::1", false},
      {"BOX.TAIL1.TS.NET.", true},  {"ts.net", true},           {"notts.net", false},
      {"box.example.com", false},   {"", false},                {"box", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_tailnet_address(text), want) << text;
}

TEST(TailnetText, HostnameLine) {
  // In the first text the blank HostName line is passed over for the next one. The second needs
  // the carriage return trimmed from its value. "hostnames" is too long a word to match, and a
  // bare "hostname" has no value.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"user me\nHostName   \nhostname 100.101.102.103\nport 22\n", "100.101.102.103"},
      {"HOSTNAME box.example.com\r\n", "box.example.com"},
      {"user me\nport 22\n", std::nullopt},
      {"hostnames x\nhostname\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hostname_from_ssh_config(text), want) << text;
}

TEST(TailnetSsh, RealSshResolvesTheRigsAlias) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  EXPECT_EQ(resolve_hostname_via_ssh("box"), "127.0.0.1");
  // PATH is changed only after the same alias has resolved, so the second result comes from ssh
  // not starting and not from an unknown alias.
  testing_support::PathGuard no_ssh("/nonexistent");
  EXPECT_FALSE(resolve_hostname_via_ssh("box")) << "ssh that cannot start resolves nothing";
}

TEST(TailnetProgram, Choice) {
  testing_support::TempDir dir;
  const auto on_path = dir.path() / "tailscale";
  { std::ofstream(on_path) << "#!/bin/sh\n"; }
  ::chmod(on_path.c_str(), 0755);
  const auto plain = dir.path() / "plain";
  { std::ofstream(plain) << "x"; }
  ::chmod(plain.c_str(), 0644);
  testing_support::PathGuard path(dir.path().string());
  {
    testing_support::EnvGuard bin("TAILSCALE_BIN", std::nullopt);
    EXPECT_EQ(tailscale_program(), "tailscale") << "found on PATH";
  }
  {
    testing_support::EnvGuard bin("TAILSCALE_BIN", "");
    EXPECT_EQ(tailscale_program(), "tailscale") << "an empty variable is ignored";
  }
  // No execute bit, no such file, and a folder, which is no regular file. A good tailscale stays
  // on PATH throughout, so an empty result shows that a bad setting ends the search.
  for (const std::string& bad : {plain.string(), (dir.path() / "missing").string(), dir.path().string()}) {
    testing_support::EnvGuard bin("TAILSCALE_BIN", bad);
    EXPECT_EQ(tailscale_program(), std::nullopt) << bad << ": not installed, no PATH fallback";
    EXPECT_EQ(read_status_from_cli(), ReadOutcome(NotInstalled{})) << bad;
  }
  // A good setting comes back as the full path, not as the bare name that PATH gives for the same
  // file.
  testing_support::EnvGuard bin("TAILSCALE_BIN", on_path.string());
  EXPECT_EQ(tailscale_program(), on_path.string());
}

TEST(TailnetProgram, RunOutcomes) {
  FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  fake.status(R"({"BackendState":"Running"})");
  EXPECT_EQ(read_status_from_cli(), ReadOutcome(StatusText{"{\"BackendState\":\"Running\"}"}));
  fake.mode("fail");
  EXPECT_EQ(read_status_from_cli(), ReadOutcome(ReadFailed{"exit"}));
  fake.mode("big");
  EXPECT_EQ(read_status_from_cli(), ReadOutcome(ReadFailed{"exit"})) << "output over 16 MiB";
  fake.mode("sleep");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_status_from_cli(), ReadOutcome(ReadFailed{"timeout"}));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the full budget is granted. The upper one is 1500 ms plus 250 ms of
  // grace, with 1750 ms to spare for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(3500)) << "bounded to 1.5 s and the grace period";
  RunLimits quick;
  quick.budget = std::chrono::milliseconds(200);
  EXPECT_EQ(read_status_from_cli(quick), ReadOutcome(ReadFailed{"timeout"})) << "the budget is a parameter";
  // One run for each read so far: plain, fail, big, and sleep twice. The broken program below is
  // not the fake, so it adds none.
  EXPECT_EQ(fake.runs(), 5u);
  testing_support::TempDir dir;
  // The execute bit lets this file through tailscale_program; the start then fails because the
  // interpreter named in its first line does not exist.
  const auto broken = dir.path() / "tailscale";
  { std::ofstream(broken) << "#!/nonexistent/interpreter\n"; }
  ::chmod(broken.c_str(), 0755);
  testing_support::EnvGuard bin("TAILSCALE_BIN", broken.string());
  EXPECT_EQ(read_status_from_cli(), ReadOutcome(ReadFailed{"spawnFailed"})) << "a program that cannot start";
  const auto runs_line = [&] {
    std::ifstream in(fake.program().parent_path() / "runs");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  EXPECT_EQ(runs_line, "status --json");
}

}  // namespace
}  // namespace tailnet

namespace tailnet {
namespace {

// The candidate program is judged by what it names: a link to an executable
// file is accepted, a link to a folder or to nothing is not.
TEST(TailnetProgram, ALinkToAnExecutableIsAccepted) {
  testing_support::TempDir dir;
  const auto program = dir.path() / "tailscale-real";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  ::chmod(program.c_str(), 0755);
  std::filesystem::create_symlink(program, dir.path() / "to-program");
  std::filesystem::create_symlink(dir.path(), dir.path() / "to-folder");
  // The lookup follows each link, so the second is seen as a folder and for this third one stat
  // itself fails.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "to-nothing");
  testing_support::PathGuard path("/nonexistent");
  struct Row {
    const char* link;
    bool accepted;
  };
  for (const Row& r : {Row{"to-program", true}, Row{"to-folder", false}, Row{"to-nothing", false}}) {
    const std::string candidate = (dir.path() / r.link).string();
    testing_support::EnvGuard bin("TAILSCALE_BIN", candidate);
    EXPECT_EQ(tailscale_program(), r.accepted ? std::optional<std::string>(candidate) : std::nullopt) << r.link;
  }
}

}  // namespace
}  // namespace tailnet
