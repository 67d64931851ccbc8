// The restart workers' rounds over a scripted device: which agents are
// restarted, waited for, or left alone, what is logged, and when the worker
// ends; the readiness report's reading; the agents a device's update concerns.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agents-plugin/providers/claude/claude_cli/restarts.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace claude_cli_restarts_test {
namespace {

using claude_cli::Candidate;
using claude_cli::CliVersion;
using claude_cli::ReadyChild;
using claude_cli::ReadyMap;

// value() throws when the text does not parse, so a mistyped version fails the test instead of
// yielding some default to compare against.
CliVersion v(std::string_view text) { return CliVersion::parse(text).value(); }

// A device whose engine report and busy flags the test changes between rounds.
struct Device {
  std::vector<std::string> agents;  // with a live child
  // An empty map means the engine answered and named no child; nullopt means it could not be
  // asked. The worker treats the two differently, so tests set them apart.
  std::optional<ReadyMap> ready = ReadyMap{};
  // The busy seam returns a view into these strings, so entries may change only while the worker
  // is in its wait, as `between` does.
  std::map<std::string, std::string> busy;  // agent -> reason
  std::map<std::string, std::uint8_t> outcome;  // release outcome; 1 by default
  std::vector<std::string> released, respawned;
  int rounds_waited = 0;
  // Runs inside the worker's own wait call on the same thread, so a test can change the device
  // between two rounds without a lock or a race.
  std::function<void(int)> between;  // after the n-th wait

  // The lambdas capture `this`, so the Device must stay in place for as long as the seams are
  // used.
  claude_cli::RestartSeams seams() {
    claude_cli::RestartSeams s;
    s.live_agents = [this] {
      std::vector<Candidate> out;
      // The null client is enough because the scripted ready and busy seams ignore it; all agents
      // thus share one client value.
      for (const auto& a : agents) out.push_back(Candidate{"p1", a, nullptr});
      return out;
    };
    s.ready = [this](const corrald_client::ClientPtr&) { return ready; };
    s.busy = [this](const corrald_client::ClientPtr&, std::string_view agent) -> std::optional<std::string_view> {
      const auto it = busy.find(std::string(agent));
      if (it == busy.end()) return std::nullopt;
      return std::string_view(it->second);
    };
    s.release = [this](const Candidate& c) {
      released.push_back(c.agent_id);
      const auto it = outcome.find(c.agent_id);
      return it == outcome.end() ? std::uint8_t{1} : it->second;
    };
    s.respawn = [this](const Candidate& c, std::uint8_t) { respawned.push_back(c.agent_id); };
    // Returns at once and with true, so a run here ends only through the worker's own conditions,
    // never because the seam told it to stop.
    s.wait = [this](std::chrono::milliseconds) {
      ++rounds_waited;
      if (between) between(rounds_waited);
      return true;
    };
    s.round_wait = std::chrono::milliseconds(1);
    return s;
  }
};

// `busy` here is the engine's own flag, separate from Device::busy, which holds the client side's
// named reasons.
ReadyChild child(bool busy, std::optional<std::string> version) { return ReadyChild{busy, std::move(version)}; }

class Restarts : public ::testing::Test {
 protected:
  // The waiting lines of busy agents are logged at DEBUG and matched below, so debug output must
  // be on before a worker runs.
  void SetUp() override { enginelog::set_debug_enabled(true); }
  void TearDown() override { enginelog::set_debug_enabled(false); }

  // Plays both the caller and the worker on one thread: the hand-off creates the entry, the rounds
  // run to their end, and the entry must then be gone. That removal is also what lets one test
  // call run twice, since the first hand-off has to return true again.
  void run(Device& device, const CliVersion& target, std::chrono::milliseconds lifetime = std::chrono::hours(5)) {
    ASSERT_TRUE(claude_cli::hand_off(targets_, "host-1", target));
    EXPECT_FALSE(claude_cli::hand_off(targets_, "host-1", target));  // a worker would be running
    auto seams = device.seams();
    seams.lifetime = lifetime;
    claude_cli::stale_restart_rounds(targets_, "host-1", seams);
    std::lock_guard lock(targets_.mutex);
    EXPECT_FALSE(targets_.targets.contains("host-1"));
  }

  // Collects over the whole test, so after a second run the lines of the first are still counted.
  testing_support::LogCapture log_;
  claude_cli::RestartTargets targets_;
};

TEST_F(Restarts, RestartsTheIdleAgentNowAndTheBusyOneOnceItsTurnEnded) {
  Device d;
  d.agents = {"busy-a", "idle-b"};
  d.ready = ReadyMap{{"busy-a", child(false, "2.0.10")}, {"idle-b", child(false, "2.0.10")}};
  d.busy = {{"busy-a", "turn"}};
  // Round 1 releases idle-b and skips busy-a; this wait then ends the turn, and round 2 releases
  // busy-a. The report for busy-a stays at 2.0.10, yet the worker is expected to finish with
  // restarted=2.
  d.between = [&](int) {
    d.busy.clear();
    (*d.ready)["idle-b"] = child(false, "2.0.12");
  };
  run(d, v("2.0.12"));
  // The reverse of the listed order: an agent in a turn must not hold up the idle ones behind it.
  EXPECT_EQ(d.released, (std::vector<std::string>{"idle-b", "busy-a"}));
  EXPECT_EQ(d.respawned, d.released);
  EXPECT_EQ(log_.matching("INFO claude_cli.restart device=host-1 agent=idle-b from=2.0.10 to=2.0.12 release=released")
                .size(),
            1u);
  EXPECT_EQ(log_.matching("DEBUG claude_cli.restart_wait device=host-1 agent=busy-a reason=turn").size(), 1u);
  EXPECT_EQ(log_.matching("INFO claude_cli.restart_deferred device=host-1 busy=1 restarted=1").size(), 1u);
  EXPECT_EQ(log_.matching("INFO claude_cli.restart_done device=host-1 version=2.0.12 restarted=2").size(), 1u);
}

// Newer, unreported and unreadable versions are never restarted; an engine
// that leaves `busy` out counts the agent busy; a release that finds nothing
// counts as a restart but starts nothing.
TEST_F(Restarts, LeavesAloneWhatIsNotProvablyStaleAndIdle) {
  Device d;
  d.agents = {"newer", "unreported", "garbled", "no-busy-field", "gone"};
  // "v2.0.1" would be older than the target if its prefix were tolerated, so leaving that agent
  // alone shows that unreadable text does not count as stale. `true` for no-busy-field is what the
  // parser yields when the field is absent.
  d.ready = ReadyMap{{"newer", child(false, "2.1.0")},
                     {"unreported", child(false, std::nullopt)},
                     {"garbled", child(false, "v2.0.1")},
                     {"no-busy-field", child(true, "2.0.1")},
                     {"gone", child(false, "2.0.1")}};
  d.outcome = {{"gone", 0}};
  // This agent alone keeps the worker waiting. Once it reports 2.0.12 it is no longer stale, and
  // the worker ends although the agent is still busy.
  d.between = [&](int) { (*d.ready)["no-busy-field"] = child(true, "2.0.12"); };
  run(d, v("2.0.12"));
  EXPECT_EQ(d.released, std::vector<std::string>{"gone"});
  EXPECT_TRUE(d.respawned.empty());
  // Device::busy is empty here, so the client side names no reason; the engine's flag alone makes
  // the agent wait, logged as "daemon".
  EXPECT_EQ(log_.matching("reason=daemon").size(), 1u);
  EXPECT_EQ(log_.matching("agent=gone from=2.0.1 to=2.0.12 release=not-running").size(), 1u);
  EXPECT_EQ(log_.matching("restart_done device=host-1 version=2.0.12 restarted=1").size(), 1u);
}

// A newer sync's version is taken at the next round; an agent restarted for
// the older one and still behind is reported once, not restarted twice.
TEST_F(Restarts, ANewerTargetMeanwhileReportsTheRestartedAgentIneffectiveOnce) {
  Device d;
  d.agents = {"waits", "moved"};
  d.ready = ReadyMap{{"waits", child(true, "2.0.10")}, {"moved", child(false, "2.0.10")}};
  // Round 1 releases `moved` for 2.0.12. After wait 1 the target is 2.0.14 and `moved` runs
  // 2.0.12, so it is reported ineffective; the later rounds must stay silent about it. After wait
  // 3 `waits` has reached 2.0.14, and the fourth round ends the worker.
  d.between = [&](int n) {
    if (n == 1) {
      // The mutex is not recursive, so this would hang if the worker held it while waiting.
      std::lock_guard lock(targets_.mutex);
      targets_.targets["host-1"] = v("2.0.14");
      (*d.ready)["moved"] = child(false, "2.0.12");
    }
    if (n == 3) (*d.ready)["waits"] = child(false, "2.0.14");
  };
  run(d, v("2.0.12"));
  EXPECT_EQ(d.released, std::vector<std::string>{"moved"});
  EXPECT_EQ(log_.matching("WARN claude_cli.restart_ineffective device=host-1 agent=moved running=2.0.12 target=2.0.14")
                .size(),
            1u);
  EXPECT_EQ(d.rounds_waited, 3);
}

TEST_F(Restarts, EndsWithoutALineWhenNothingLiveAndGivesUpOnBusyAgents) {
  Device none;
  run(none, v("2.0.12"));
  // Checked before the second device runs, because both runs write into the same capture.
  EXPECT_TRUE(log_.lines().empty());

  Device busy;
  busy.agents = {"a", "b"};
  busy.ready = std::nullopt;  // the engine cannot be asked
  // The report never becomes readable and the wait never says stop, so the 30 ms lifetime is what
  // ends this run.
  run(busy, v("2.0.12"), std::chrono::milliseconds(30));
  // Both agents are covered by one line with agents=2. The number of rounds that fit into the
  // lifetime is not fixed, hence at least one.
  EXPECT_GE(log_.matching("WARN claude_cli.restart_wait device=host-1 agents=2 reason=ready_unreadable").size(), 1u);
  EXPECT_EQ(log_.matching("WARN claude_cli.restart_gave_up device=host-1 busy=2 restarted=0").size(), 1u);
  EXPECT_TRUE(busy.released.empty());
}

TEST_F(Restarts, ConvergeComparesPreReleasesAndGivesEachTargetAFreshChance) {
  cli_converge::RestartTargets targets;
  // The harness is part of the key, so one device can have a separate worker for each provider.
  const std::pair<std::string, std::string> key{"codex", "local"};
  Device d;
  d.agents = {"beta", "release"};
  // A pre-release sorts below its release: 1.2.3-beta is behind the target 1.2.3, while 1.2.3 has
  // reached it.
  d.ready = ReadyMap{{"beta", child(false, "1.2.3-beta")}, {"release", child(false, "1.2.3")}};
  d.between = [&](int) {};
  ASSERT_TRUE(cli_converge::hand_off(targets, key, v("1.2.3")));
  cli_converge::stale_restart_rounds(targets, key, d.seams());
  EXPECT_EQ(d.released, std::vector<std::string>{"beta"});
  EXPECT_EQ(log_.matching("INFO cli_converge.restart harness=codex device=local agent=beta from=1.2.3-beta to=1.2.3 "
                          "release=released")
                .size(),
            1u);
  EXPECT_EQ(log_.matching("INFO cli_converge.restart_done harness=codex device=local version=1.2.3 restarted=1").size(),
            1u);

  // The agent in a turn waits; the target moves on; both get their chance.
  Device w;
  w.agents = {"a"};
  w.ready = ReadyMap{{"a", child(false, "1.0.0")}};
  w.busy = {{"a", "turn"}};
  w.between = [&](int n) {
    if (n == 1) w.busy.clear();
  };
  // True again for the same key, because the first worker removed its entry when it ended.
  ASSERT_TRUE(cli_converge::hand_off(targets, key, v("1.1.0")));
  cli_converge::stale_restart_rounds(targets, key, w.seams());
  // This worker logs the plain reason "busy" where the Claude Code worker names the turn.
  EXPECT_EQ(log_.matching("DEBUG cli_converge.restart_wait harness=codex device=local agent=a reason=busy").size(), 1u);
  EXPECT_EQ(w.released, std::vector<std::string>{"a"});
  std::lock_guard lock(targets.mutex);
  EXPECT_TRUE(targets.targets.empty());
}

TEST(ReadyReport, ReadsChildrenAndSkipsWhatIsNotAnAgent) {
  // The second "a" replaces the first as a whole: its version 3 is not a string, so the version is
  // none and the earlier 2.0.1 does not survive. "no" is not the boolean false, so "b" counts as
  // busy.
  const auto map = claude_cli::parse_ready_children(
      R"({"children":[{"agentId":"a","busy":false,"cliVersion":"2.0.1"},{"agentId":"b","busy":"no"},)"
      R"({"agentId":7},"x",{"agentId":"a","busy":true,"cliVersion":3}]})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (ReadyMap{{"a", child(true, std::nullopt)}, {"b", child(true, std::nullopt)}}));
  EXPECT_EQ(claude_cli::parse_ready_children(R"({"children":{}})"), std::nullopt);
  EXPECT_EQ(claude_cli::parse_ready_children("<html>"), std::nullopt);
  // An empty array is a valid report of no children, unlike the two unreadable bodies above.
  EXPECT_EQ(claude_cli::parse_ready_children(R"({"children":[]})"), ReadyMap{});
}

// An update of Claude Code concerns the device's Claude agents only: a Codex
// or Muse agent there is not restarted (nor logged ineffective) for it.
TEST(DeviceAgents, TakesTheDevicesAgentsOfTheUpdatedHarnessOnly) {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  const auto agent = [](std::string id, workspace::AgentKind kind, std::optional<std::string> host) {
    workspace::Agent a;
    a.id = std::move(id);
    a.kind = kind;
    a.host_id = std::move(host);
    return a;
  };
  p.agents = {agent("claude-here", workspace::AgentKind::claude, std::nullopt),
              agent("codex-here", workspace::AgentKind::codex, std::nullopt),
              agent("muse-here", workspace::AgentKind::muse, std::nullopt),
              agent("claude-there", workspace::AgentKind::claude, "host-1"),
              agent("codex-there", workspace::AgentKind::codex, "host-1")};
  ws.projects.push_back(p);
  using Ids = std::vector<std::pair<std::string, std::string>>;
  // No host id selects the agents without a host, not the agents of every device: claude-there
  // must be absent.
  EXPECT_EQ(claude_cli::device_agents(ws, std::nullopt, workspace::AgentKind::claude), (Ids{{"p1", "claude-here"}}));
  EXPECT_EQ(claude_cli::device_agents(ws, "host-1", workspace::AgentKind::claude), (Ids{{"p1", "claude-there"}}));
  EXPECT_EQ(claude_cli::device_agents(ws, "host-1", workspace::AgentKind::codex), (Ids{{"p1", "codex-there"}}));
}

}  // namespace
}  // namespace claude_cli_restarts_test
