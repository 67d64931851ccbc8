// The harness gate's checks and spawn request over a recording sink, and the
// engine hand-off sink over a real ownership registry and an engine client
// that is not connected.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_gate.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace harness_gate_test {

namespace fs = std::filesystem;

// The defaults describe a local program that is installed and signed in but whose path is not
// known, so a test sets only what it varies.
class HgProbe final : public gui::HarnessProbe {
 public:
  bool installed = true;
  bool signed_in = true;
  bool is_remote = false;
  std::optional<std::string> path;
  bool binary_installed(std::string_view) const override { return installed; }
  bool logged_in(workspace::AgentKind) const override { return signed_in; }
  std::optional<std::string> binary_path(std::string_view) const override { return path; }
  bool remote() const override { return is_remote; }
};

// Keeps each request together with its bypass flag and returns a preset answer. The default
// features hold the wire names of both Codex and Muse, so the wire check passes unless a test
// replaces them.
class HgSink final : public gui::SpawnSink {
 public:
  std::optional<std::vector<std::string>> features = std::vector<std::string>{"codexAppServer", "museMsp"};
  std::vector<std::pair<protocol::Spawn, bool>> sent;
  // An empty initializer makes this a success; a test assigns std::unexpected to have the send
  // fail.
  std::expected<void, std::string> answer = {};
  std::optional<std::vector<std::string>> engine_features() const override { return features; }
  std::expected<void, std::string> send_spawn_frame(std::string_view, const protocol::Spawn& request,
                                                    bool bypass) override {
    // The request is recorded before the answer is given, so a send that fails is still counted as
    // having reached the sink.
    sent.emplace_back(request, bypass);
    return answer;
  }
};

// A resume id is set in every plan made here, so that a test can see whether spawn_request keeps
// or drops it.
gui::LaunchPlan hg_plan(std::vector<std::string> argv) {
  gui::LaunchPlan plan;
  plan.agent_id = "a";
  plan.cwd = "/w/a";
  plan.argv = std::move(argv);
  plan.resume_session_id = "sess-1";
  return plan;
}

workspace::Agent hg_agent(workspace::AgentKind kind, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = "a";
  a.kind = kind;
  a.host_id = std::move(host);
  return a;
}

// Copies the captured lines into a plain vector so that the whole list can be compared: an
// unexpected extra line fails the test just as a missing one does.
std::vector<std::string> hg_events(const testing_support::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) out.push_back(line);
  return out;
}

// Each row checks three things together: the result, whether a spawn reached the sink, and the
// exact log output. A refusal must leave the sink empty and write one line; a launch that passes
// writes none.
TEST(HarnessGate, ChecksInOrder) {
  struct Case {
    std::string name;
    workspace::AgentKind kind;
    std::optional<std::string> host;
    // remote_probe is separate from `host` because the gate looks at the pair. Host "h1" with
    // remote_probe false skips the installed and sign-in checks; with remote_probe true the same
    // host is checked.
    bool remote_probe, installed, signed_in;
    std::optional<std::vector<std::string>> features;
    std::string want;  // "sent" or the refusal
    std::string line;  // the one line written, "" for none
  };
  using K = workspace::AgentKind;
  const std::vector<std::string> all = {"codexAppServer", "museMsp"};
  // Two rows pass with installed and signed_in both false: Claude, whose harness has no login
  // gate, and Codex on "h1" with a local probe. Claude also passes with no feature list at all, as
  // it has no wire name to look for. For the others an empty list, no list and a name in other
  // letter case are all refused alike.
  const std::vector<Case> cases = {
      {"codex missing", K::codex, {}, false, false, true, all, "harnessNotInstalled",
       "[vantory] WARN gui.harness_not_installed agent=a binary=codex harness=codex"},
      {"muse signed out", K::muse, {}, false, true, false, all, "harnessLoginRequired",
       "[vantory] INFO gui.harness_login_required agent=a harness=muse"},
      {"claude is never checked", K::claude, {}, false, false, false, std::nullopt, "sent", ""},
      {"codex on a host, this computer's probe", K::codex, "h1", false, false, false, all, "sent", ""},
      {"codex on a host, its own probe", K::codex, "h1", true, false, true, all, "harnessNotInstalled",
       "[vantory] WARN gui.harness_not_installed agent=a binary=codex harness=codex"},
      {"muse on an old engine", K::muse, {}, false, true, true, std::vector<std::string>{"codexAppServer"},
       "museDaemonTooOld", "[vantory] WARN gui.muse_daemon_too_old agent=a host=local"},
      {"muse on a host's old engine", K::muse, "h1", true, true, true, std::vector<std::string>{},
       "museDaemonTooOld", "[vantory] WARN gui.muse_daemon_too_old agent=a host=h1"},
      {"codex, engine not ready", K::codex, {}, false, true, true, std::nullopt, "harnessDaemonTooOld",
       "[vantory] WARN gui.harness_daemon_too_old agent=a host=local harness=codex"},
      {"codex, a name that differs in case", K::codex, {}, false, true, true,
       std::vector<std::string>{"CodexAppServer"}, "harnessDaemonTooOld",
       "[vantory] WARN gui.harness_daemon_too_old agent=a host=local harness=codex"},
      {"codex ready", K::codex, {}, false, true, true, all, "sent", ""},
  };
  for (const Case& c : cases) {
    HgProbe probe;
    probe.is_remote = c.remote_probe;
    probe.installed = c.installed;
    probe.signed_in = c.signed_in;
    HgSink sink;
    sink.features = c.features;
    testing_support::LogCapture logs;
    // The argv "x" names no harness's program, which is enough here because the checks do not read
    // the plan's argv. The label is the host id, or "local" without one, as the log lines expect.
    auto got = gui::harness_gate(sink, probe, hg_agent(c.kind, c.host), hg_plan({"x"}), c.host.value_or("local"));
    EXPECT_EQ(got ? std::string("sent") : got.error(), c.want) << c.name;
    EXPECT_EQ(sink.sent.size(), got ? 1u : 0u) << c.name;
    EXPECT_EQ(hg_events(logs), c.line.empty() ? std::vector<std::string>{} : std::vector{c.line}) << c.name;
  }
}

// The probe gives one path for any program name, so "/opt/bin/codex" in the Claude and Muse rows
// shows only that the bare name was replaced.
TEST(HarnessGate, SpawnRequestFromThePlan) {
  HgProbe probe;
  probe.path = "/opt/bin/codex";
  struct Case {
    workspace::AgentKind kind;
    std::vector<std::string> argv;
    std::string argv0;
    std::optional<std::string> resume;
  };
  using K = workspace::AgentKind;
  // The third value is the expected argv[0] and the fourth the expected resume id. Claude's is
  // none because its plan already has "--resume" and the id in argv.
  const std::vector<Case> cases = {
      {K::codex, {"codex", "app-server"}, "/opt/bin/codex", "sess-1"},
      {K::codex, {"/usr/bin/codex", "app-server"}, "/usr/bin/codex", "sess-1"},  // already a path
      {K::codex, {"codex-beta", "app-server"}, "codex-beta", "sess-1"},
      {K::claude, {"claude", "--resume", "sess-1"}, "/opt/bin/codex", std::nullopt},  // resumed by argv
      {K::muse, {"muse", "serve"}, "/opt/bin/codex", "sess-1"},
  };
  for (const Case& c : cases) {
    gui::LaunchPlan plan = hg_plan(c.argv);
    // C3 A9 is valid UTF-8 and must pass unchanged. FF and FE can occur nowhere in UTF-8, and each
    // becomes its own U+FFFD, written EF BF BD, so two bad bytes give two replacement characters.
    plan.cwd = std::string("/w/caf\xC3\xA9/\xFF\xFE/x");
    plan.env = {{"A", "1"}};
    plan.browser_relay = true;
    protocol::MuseMsp muse;
    muse.model_id = "m";
    // The same Muse provider is set for the Codex and Claude rows too: spawn_request copies the
    // plan's provider as it is and does not compare it with the agent's kind.
    plan.provider = muse;
    const protocol::Spawn spawn = gui::spawn_request(hg_agent(c.kind), plan, probe);
    EXPECT_EQ(spawn.argv.front(), c.argv0) << c.argv.front();
    // Only the first element may be replaced; the arguments after it must arrive in the same order
    // and unchanged.
    EXPECT_TRUE(std::equal(spawn.argv.begin() + 1, spawn.argv.end(), c.argv.begin() + 1));
    EXPECT_EQ(spawn.resume_session_id, c.resume);
    EXPECT_EQ(spawn.cwd, "/w/caf\xC3\xA9/\xEF\xBF\xBD\xEF\xBF\xBD/x");
    EXPECT_EQ(spawn.env, plan.env);
    EXPECT_TRUE(spawn.browser_relay);
    EXPECT_EQ(std::get<protocol::MuseMsp>(spawn.wire).model_id, "m");
  }
  // The probe's path replaces only the harness's own program name.
  HgProbe none;
  // Without a known path the bare name stays in place, so a probe that cannot tell does not stop
  // the request from being built.
  EXPECT_EQ(gui::spawn_request(hg_agent(K::codex), hg_plan({"codex"}), none).argv.front(), "codex");
  // An empty argv passes through even though the probe has a path to offer, because there is no
  // first element to compare.
  EXPECT_TRUE(gui::spawn_request(hg_agent(K::codex), hg_plan({}), probe).argv.empty());
}

// Each argv goes through bypass_launch directly and then through the gate, so the flag the sink
// receives is shown to follow the same rule.
TEST(HarnessGate, BypassOnlyForTheExactElement) {
  // The flag counts at any position, even the first, but it must be a whole element. A "=1"
  // suffix, a single leading dash or a mention inside a prompt's text does not count.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"claude", "--dangerously-skip-permissions"}, true},
      {{"--dangerously-skip-permissions", "claude"}, true},
      {{"claude", "--dangerously-skip-permissions=1"}, false},
      {{"claude", "-dangerously-skip-permissions"}, false},
      {{"claude", "--append-system-prompt", "never pass --dangerously-skip-permissions"}, false},
      {{}, false},
  };
  for (const auto& [argv, want] : cases) {
    EXPECT_EQ(gui::bypass_launch(argv), want) << (argv.empty() ? "" : argv.back());
    HgProbe probe;
    HgSink sink;
    // Claude's harness has neither a login gate nor a wire name, so any argv, the empty one
    // included, gets as far as the sink.
    ASSERT_TRUE(gui::harness_gate(sink, probe, hg_agent(workspace::AgentKind::claude), hg_plan(argv), "local"));
    EXPECT_EQ(sink.sent.at(0).second, want);
  }
  HgProbe probe;
  HgSink failing;
  // The gate must return the sink's error text unchanged, without turning it into one of its own
  // refusal codes.
  failing.answer = std::unexpected(std::string("corrald not connected"));
  EXPECT_EQ(gui::harness_gate(failing, probe, hg_agent(workspace::AgentKind::claude), hg_plan({"claude"}), "local")
                .error(),
            "corrald not connected");
}

// The client is not connected, so each send fails, but the hand-off comes before the send and has
// already happened by then. That lets the test look at the lock without a running engine.
TEST(EngineHandoffSink, HandsTheOwnerLockOnlyToAClaimingEngine) {
  testing_support::TempDir dir;
  const agent_ownership::OwnersDir owners_dir = dir.path();
  struct Case {
    std::string name;
    bool owner_claims;
    bool pinned;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"claiming engine", true, false, true},
      {"engine that does not claim", false, false, false},
      {"pinned claim", true, true, false},
  };
  for (const Case& c : cases) {
    // A new registry is made for each row. The one before it is destroyed at the end of its
    // iteration, which frees its lock so that "a1" can be claimed again in the same folder.
    agent_ownership::Owners owners;
    ASSERT_EQ(owners.decide_claim(owners_dir, "a1", agent_ownership::ClaimMode::Own),
              agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
    if (c.pinned) {
      ASSERT_TRUE(owners.pin("a1"));
    }
    auto client = corrald_client::CorraldClient::create(corrald_client::Endpoint::local(3044));
    // No engine is there to announce this, so the flag is set by hand.
    client->owner_claims = c.owner_claims;
    gui::EngineHandoffSink sink(client, owners);
    EXPECT_EQ(sink.engine_features(), std::nullopt);  // not ready: no features
    testing_support::LogCapture logs;
    auto sent = sink.send_spawn_frame("a1", protocol::Spawn{}, false);
    EXPECT_EQ(sent.error(), "corrald not connected") << c.name;
    EXPECT_TRUE(owners.holds("a1")) << c.name;  // the claim stays either way
    // Holding the claim and holding its lock file are two different things: a hand-off gives up
    // the file while the registry goes on holding the claim.
    EXPECT_EQ(owners.holds_file("a1"), !c.handed) << c.name;
    EXPECT_EQ(logs.matching("agent.owner handed agent=a1 to=engine").size(), c.handed ? 1u : 0u) << c.name;
    // A second spawn has nothing left to hand over.
    testing_support::LogCapture again;
    (void)sink.send_spawn_frame("a1", protocol::Spawn{}, false);
    EXPECT_TRUE(again.matching("handed").empty()) << c.name;
    // Handed over, the lock is free for the engine to take.
    agent_ownership::Owners engine;
    // A second registry plays the engine's part on the same folder. Its claim succeeds only where
    // the first one let go of the file: Claimed in the first row, refused in the other two.
    EXPECT_EQ(std::holds_alternative<agent_ownership::Claimed>(
                  engine.decide_claim(owners_dir, "a1", agent_ownership::ClaimMode::Own)),
              c.handed)
        << c.name;
  }
  // No claim at all: sent without a hand-off.
  agent_ownership::Owners empty;
  auto client = corrald_client::CorraldClient::create(corrald_client::Endpoint::local(3044));
  client->owner_claims = true;
  gui::EngineHandoffSink sink(client, empty);
  testing_support::LogCapture logs;
  // The flag is on, but the registry knows nothing of "zz", so no hand-off is logged. The error
  // shows that the send was still tried.
  EXPECT_EQ(sink.send_spawn_frame("zz", protocol::Spawn{}, true).error(), "corrald not connected");
  EXPECT_TRUE(logs.matching("handed").empty());
}

}  // namespace harness_gate_test
