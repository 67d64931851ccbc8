// The launch plan through the harness gate and the engine hand-off sink to a
// real engine: the real corrald starts fake_claude with the plan's command
// line, and fake_engine, whose welcome lacks "museMsp", records that a Codex
// spawn reaches it while a Muse launch is refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_gate.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_tmpdir.hpp"
#include "testing/temp_dir.hpp"

namespace harness_gate_e2e_test {

namespace cc = corrald_client;
namespace fs = std::filesystem;

// This computer, with the provider program at `path`.
class HgeProbe final : public gui::HarnessProbe {
 public:
  // Both checks below pass for any harness, so in these tests the gate's outcome rests on the
  // engine's features and on the send.
  explicit HgeProbe(std::string path) : path_(std::move(path)) {}
  bool binary_installed(std::string_view) const override { return true; }
  bool logged_in(workspace::AgentKind) const override { return true; }
  // Any program name maps to the same path, so a bare argv[0] in a plan is replaced by the program
  // the test chose.
  std::optional<std::string> binary_path(std::string_view) const override { return path_; }

 private:
  std::string path_;
};

// The model and the permission mode come from the harness itself, so the plan is built from values
// that belong to that kind. `cwd` must be a folder the test has already made.
workspace::Agent hge_agent(workspace::AgentKind kind, std::string id, const fs::path& cwd) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  a.clone_path = cwd.string();
  const harness::Harness& h = harness::for_kind(kind);
  a.model = std::string(h.default_model());
  a.permission_mode = std::string(h.default_permission_mode());
  return a;
}


// Follows one launch from the plan through the gate and the hand-off to a running child. The fake
// program writes the arguments it received to a file, and that file is compared with the plan's
// argv.
TEST(HarnessGateE2e, TheRealEngineStartsThePlannedCommandLine) {
  const testing_support::OwnTmpdir tmpdir;  // the plan's browser MCP folder goes there
  sv_test::Linked l;
  ASSERT_TRUE(l.start());
  const fs::path work = l.engine->dir() / "work";
  fs::create_directories(work);
  const fs::path argv_file = l.engine->dir() / "argv";

  workspace::Agent agent = hge_agent(workspace::AgentKind::claude, "gate-e2e", work);
  const gui::LaunchPlanInputs in{.project_id = "p1",
                                 .project_path = l.engine->dir(),
                                 .port_base = 3100,
                                 .browser = {gui::BrowserRoute::App, "test"},
                                 .listener_up = true};
  auto plan = gui::build_launch_plan_wired(agent, in);
  ASSERT_TRUE(plan) << plan.error();
  // These go to the child with the spawn request: HOME keeps it inside the engine's test folder,
  // and FAKE_CLAUDE_ARGV names the file it writes its arguments to.
  plan->env["HOME"] = (l.engine->dir() / "home").string();
  plan->env["FAKE_CLAUDE_ARGV"] = argv_file.string();

  testing_support::TempDir owners_dir;
  agent_ownership::Owners owners;
  // The registry must hold a claim before the gate runs. Without one the sink has nothing to hand
  // over, and the log line expected below would not be written.
  ASSERT_EQ(owners.decide_claim(owners_dir.path(), agent.id, agent_ownership::ClaimMode::Own),
            agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  // The sink tries the hand-off only while this flag is true.
  l.client->owner_claims = true;
  gui::EngineHandoffSink sink(l.client, owners);
  testing_support::LogCapture logs;
  auto sent = gui::harness_gate(sink, HgeProbe(VANTORY_FAKE_CLAUDE), agent, *plan, "local");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(logs.matching("agent.owner handed agent=gate-e2e to=engine").size(), 1u);
  // The lock file has left this registry, which is what lets the engine take the agent over.
  EXPECT_FALSE(owners.holds_file(agent.id));
  EXPECT_TRUE(l.client->subscribed.copy().contains(agent.id));

  // The child starts on its own time, so its file is polled until enough arguments are there. The
  // recorded list leaves out the program name, hence the + 1: a plan of 5 elements needs 4
  // recorded arguments.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return session_test::fake_claude_args(argv_file).size() + 1 >= plan->argv.size(); }, e2e::kWait));
  // The program gets the plan's arguments in order (the engine may add its own after them).
  const std::vector<std::string> args = session_test::fake_claude_args(argv_file);
  // Protects the range built next: args.begin() plus the plan's size less one must not pass the
  // end of args.
  ASSERT_GE(args.size() + 1, plan->argv.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(plan->argv.size() - 1)),
            std::vector<std::string>(plan->argv.begin() + 1, plan->argv.end()));
  EXPECT_NE(std::find(args.begin(), args.end(), "--mcp-config"), args.end());
  // The client hears of the child from the engine, which may be later than the child's own file
  // appears, so this is a separate wait.
  ASSERT_TRUE(testing_support::eventually([&] { return cc::has_live_child(l.client, agent.id); }, e2e::kWait));
}


// Both launches use one client and one sink. The Codex spawn that gets through shows that the Muse
// refusal came from the missing wire name and not from a dead connection.
TEST(HarnessGateE2e, AnEngineWithoutTheWireNameRefusesOnlyThatHarness) {
  // a fake engine whose welcome announces only "codexAppServer"
  sv_test::ScriptedFake fake(VANTORY_FAKE_ENGINE, R"("codexAppServer")");
  ASSERT_NE(fake.port, 0);
  auto services = std::make_shared<sv_test::TestServices>("t");
  cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake.port));
  cc::Supervision supervision(client, services);
  // Until the client is ready the sink reports no features, and the gate would refuse Codex as
  // well.
  ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait));
  // No claim is made in this registry, so there is no lock to hand over and the Codex spawn is
  // simply sent.
  agent_ownership::Owners owners;
  gui::EngineHandoffSink sink(client, owners);
  // The path need not exist: the fake engine only records the frame, and the path is looked for in
  // its log.
  const HgeProbe probe("/opt/bin/provider");
  testing_support::TempDir dir;
  const gui::LaunchPlanInputs in{.project_id = "p1", .project_path = dir.path(), .port_base = 3000};

  const workspace::Agent muse = hge_agent(workspace::AgentKind::muse, "m1", dir.path());
  auto muse_plan = gui::build_launch_plan_wired(muse, in);
  ASSERT_TRUE(muse_plan) << muse_plan.error();
  testing_support::LogCapture logs;
  EXPECT_EQ(gui::harness_gate(sink, probe, muse, *muse_plan, "local").error(), "museDaemonTooOld");
  EXPECT_EQ(logs.matching("WARN gui.muse_daemon_too_old agent=m1 host=local").size(), 1u);

  workspace::Agent codex = hge_agent(workspace::AgentKind::codex, "c1", dir.path());
  codex.permission_mode = "ask";
  auto codex_plan = gui::build_launch_plan_wired(codex, in);
  ASSERT_TRUE(codex_plan) << codex_plan.error();
  ASSERT_TRUE(gui::harness_gate(sink, probe, codex, *codex_plan, "local"));
  // Waiting for the Codex spawn also gives the Muse check its meaning. The Muse launch was tried
  // first over the same client, so a frame from it would be expected in the log by the time the
  // later spawn shows up.
  ASSERT_TRUE(testing_support::eventually([&] { return fake.log().find("\"type\":\"spawn\"") != std::string::npos; },
                                          e2e::kWait));
  // The final copy of the log is taken after supervision has stopped, so the checks below all read
  // one settled text.
  supervision.stop();
  const std::string log = fake.log();
  // The plan's bare program name has been replaced by the probe's path, and the argument after it
  // is unchanged.
  EXPECT_NE(log.find(R"("argv":["/opt/bin/provider","app-server"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("kind":"codexAppServer")"), std::string::npos) << log;
  // the agent's id as a frame names it: "m1" alone is in a random folder name now and then
  EXPECT_EQ(log.find(R"("agentId":"m1")"), std::string::npos) << "nothing of the refused Muse launch went out: " << log;
}

}  // namespace harness_gate_e2e_test
