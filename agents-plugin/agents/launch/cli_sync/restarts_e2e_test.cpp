// The restart workers against the real corrald: a Claude Code child and a
// Codex child, each started from a program at .../versions/<v> so the engine
// reports that version; the plug-in's state lists the device's agents and
// reads the engine's report. A Claude Code update restarts the Claude agent
// only, a Codex update the Codex agent only.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/cli_sync/app_ops.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"
#include "testing/recording_app.hpp"

namespace cli_restarts_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A copy of `program` at <dir>/<name>/versions/<version>.
fs::path versioned(const fs::path& dir, std::string_view name, std::string_view version, const fs::path& program) {
  // The version is the file's own name, not a directory: "claude" and "2.0.10" give
  // <dir>/claude/versions/2.0.10, so only the parent directories are created.
  const fs::path at = dir / name / "versions" / version;
  fs::create_directories(at.parent_path());
  fs::copy_file(program, at, fs::copy_options::overwrite_existing);
  // Added to the copied permissions, so that the engine can execute the file whatever mode the
  // source had.
  fs::permissions(at, fs::perms::owner_all, fs::perm_options::add);
  return at;
}

workspace::Agent agent(std::string id, workspace::AgentKind kind) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  return a;
}

// The agent ids in the order the seams were called. The seams keep a reference to it, so it must
// outlive the rounds that use them.
struct Recorded {
  std::vector<std::string> released, respawned;
};

// The application's seams for the harness, with release and respawn recorded
// (this test's client has no link to release through).
claude_cli::RestartSeams recorded_seams(agents_plugin::AppState& state, workspace::AgentKind harness, Recorded& r) {
  auto seams = claude_cli::app_restart_seams(state, std::nullopt, harness, "claude_cli_update", std::stop_token{});
  seams.release = [&r](const claude_cli::Candidate& c) {
    r.released.push_back(c.agent_id);
    return std::uint8_t{1};
  };
  seams.respawn = [&r](const claude_cli::Candidate& c, std::uint8_t) { r.respawned.push_back(c.agent_id); };
  // Returns at once, so the rounds spend no real time waiting.
  seams.wait = [](std::chrono::milliseconds) { return false; };
  return seams;
}

TEST(RestartsOnTheEngine, AClaudeUpdateLeavesTheCodexAgentAloneAndTheReverse) {
  START_ENGINE(e, e2e::EngineConfig{});
  e2e::Leftovers left;
  e2e::App a(e, "window");
  const fs::path claude = versioned(e.dir(), "claude", "2.0.10", VANTORY_FAKE_CLAUDE);
  const fs::path codex = versioned(e.dir(), "codex", "0.160.0", VANTORY_FAKE_CODEX);
  a.send(e2e::claude_spawn_msg(e, claude.string()), "claude-1");
  // Waiting for each "spawned" before the next spawn is sent ties the pid to the right child.
  left.add(e2e::pid_of(a.until(e2e::is("spawned"), "claude spawned")));
  const bj::object wire{{"kind", "codexAppServer"},     {"approvalPolicy", "on-request"},
                        {"sandbox", "workspace-write"}, {"writableRoots", bj::array{}},
                        {"networkAccess", false},       {"houseRules", ""},
                        {"cwd", (e.dir() / "work").string()}, {"config", bj::object{}}};
  // The program's path carries the version here too, while "app-server" is a plain argument.
  a.send(e2e::spawn_msg(e, {codex.string(), "app-server"}, wire), "codex-1");
  left.add(e2e::pid_of(a.until(e2e::is("spawned"), "codex spawned")));

  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  {
    // The scope lets the workspace lock go before the rounds below, which need the store to find
    // each agent's kind.
    auto ws = state->store().workspace.lock();
    workspace::Project p;
    p.id = "p1";
    p.agents = {agent("claude-1", workspace::AgentKind::claude), agent("codex-1", workspace::AgentKind::codex)};
    ws->projects.push_back(p);
  }
  const auto& client = state->local_client();
  // Points the state's own client at the engine started above, so that its reports are about these
  // two children.
  client->port.set(e.endpoint().port);
  // The children were spawned through `a`, not through this client, so their ids are entered by
  // hand.
  client->live_children.with([](corrald_client::IdSet& set) {
    set.emplace("claude-1");
    set.emplace("codex-1");
  });

  // Checks the ground the rounds stand on: both children are ready and report the version from
  // their path. Without it, a missing child could pass for an agent rightly left alone.
  const auto ready = claude_cli::ready_children(*client);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->contains("claude-1") && ready->contains("codex-1"));
  EXPECT_EQ(ready->at("claude-1").version, "2.0.10");
  EXPECT_EQ(ready->at("codex-1").version, "0.160.0");

  // Captures from here on, so the counts below cover the two updates and not the setup.
  testing_support::LogCapture log;
  Recorded claude_run;
  // The hand-off records the target version and must answer true, as no worker is registered for
  // the device yet; the test then runs the rounds itself, on its own thread.
  ASSERT_TRUE(claude_cli::hand_off(state->claude_cli_restarts, "local", claude_cli::CliVersion::parse("2.0.12").value()));
  claude_cli::stale_restart_rounds(state->claude_cli_restarts, "local",
                                   recorded_seams(*state, workspace::AgentKind::claude, claude_run));
  // Codex's 0.160.0 differs from the target 2.0.12 as well, so the version alone would not spare
  // codex-1; the harness given to the seams does.
  EXPECT_EQ(claude_run.released, std::vector<std::string>{"claude-1"});
  EXPECT_EQ(claude_run.respawned, std::vector<std::string>{"claude-1"});
  EXPECT_EQ(log.matching("INFO claude_cli.restart device=local agent=claude-1 from=2.0.10 to=2.0.12 release=released")
                .size(),
            1u);
  EXPECT_TRUE(log.matching("codex-1").empty());

  Recorded codex_run;
  // These restarts are keyed by harness and device, whereas the Claude ones above are keyed by the
  // device alone.
  const std::pair<std::string, std::string> key{"codex", "local"};
  ASSERT_TRUE(cli_converge::hand_off(state->cli_converge_restarts, key,
                                     claude_cli::CliVersion::parse("0.169.0").value()));
  cli_converge::stale_restart_rounds(state->cli_converge_restarts, key,
                                     recorded_seams(*state, workspace::AgentKind::codex, codex_run));
  // The reverse case: claude-1 still runs 2.0.10, which is not 0.169.0, yet it must not appear
  // among the released.
  EXPECT_EQ(codex_run.released, std::vector<std::string>{"codex-1"});
  EXPECT_EQ(log.matching("INFO cli_converge.restart harness=codex device=local agent=codex-1 from=0.160.0 to=0.169.0")
                .size(),
            1u);
  // The capture spans both updates, so a count of one also proves that the Codex rounds logged
  // nothing about claude-1.
  EXPECT_EQ(log.matching("claude-1").size(), 1u);  // only the Claude update's line
}

}  // namespace
}  // namespace cli_restarts_e2e_test
