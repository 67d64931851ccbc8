// New work where a cleanup runs, in the running application: the plug-in's
// state over a real agents.json holding a "deleting" marker of project P,
// its commands through the page's dispatcher, the local engine client linked
// to the real corrald (in a network namespace of the test's own) and
// fake_claude started by it. P's agents and the agent of Q whose folder lies
// in the marker's roots are refused "cleanupInProgress"; Q's other agent
// starts; once the marker is cleared P takes agents again.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/clear_marker.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/shell.hpp"
#include "tests/e2e/harness.hpp"

namespace cleanup_admission_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;

class CaServices final : public gui::AppLaunchServices {
 public:
  fs::path bin;
  std::optional<std::string> resolvable_path() override { return bin.string() + ":/usr/bin:/bin"; }
};

bool ca_git(const std::string& line) { return testing_support::sh_ok(line); }

struct CaWorld : session_test::Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  cc::ClientPtr client = state->local_client();
  CaServices services;
  fs::path origin = home.path() / "origin.git";
  fs::path p_folder = home.path() / "p";            // project P, and the marker's root
  fs::path q_folder = home.path() / "q";            // project Q
  fs::path fenced = p_folder / "clones" / "qf";     // Q's agent inside the marker's roots
  fs::path outside = home.path() / "q-clones" / "qo";
  fs::path argv_file = home.path() / "argv";
  cleanup::CleanupMarker marker;
  std::string key;
  long baseline_uses = 0;

  ~CaWorld() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
    // The eager clones of the agents added keep the state until they end.
    EXPECT_TRUE(testing_support::eventually([&] { return state.use_count() <= baseline_uses; }, e2e::kWait));
  }

  bool clone_to(const fs::path& to) {
    return ca_git(std::string(testing_support::kGit) + " clone -q " + testing_support::sh_quote(origin) + " " +
                  testing_support::sh_quote(to));
  }

  bool start() {
    const fs::path seed = home.path() / "seed";
    fs::create_directories(seed);
    if (!ca_git(std::string(testing_support::kGit) + " init -q --bare " + testing_support::sh_quote(origin)) ||
        !ca_git(std::string(testing_support::kGit) + " init -q " + testing_support::sh_quote(seed)) ||
        !ca_git(testing_support::git_in(seed) + "commit -q --allow-empty -m first") ||
        !ca_git(testing_support::git_in(seed) + "push -q " + testing_support::sh_quote(origin) + " HEAD:main") ||
        !clone_to(p_folder) || !clone_to(q_folder) || !clone_to(p_folder / "clones" / "a1") || !clone_to(fenced) ||
        !clone_to(outside)) {
      ADD_FAILURE() << "git fixture failed";
      return false;
    }
    services.bin = home.path() / ".local" / "bin";
    fs::create_directories(services.bin);
    fs::create_symlink(VANTORY_FAKE_CLAUDE, services.bin / "claude");
    engine = session_test::launch_slot_engine({{"FAKE_CLAUDE_ARGV", argv_file.string()}, {"FAKE_CLAUDE_REPLY", "ok"}});
    if (!engine) return false;

    const auto agent = [](std::string id, const fs::path& clone) {
      workspace::Agent a = session_test::test_agent(std::move(id));
      a.label = a.id;
      a.clone_path = clone.string();
      a.permission_mode = "default";
      return a;
    };
    workspace::Workspace ws = session_test::test_workspace({agent("a1", p_folder / "clones" / "a1")}, p_folder.string());
    workspace::Project q;
    q.id = "q1";
    q.name = "q1";
    q.path = q_folder.string();
    q.agents = {agent("qf", fenced), agent("qo", outside)};
    ws.projects.push_back(std::move(q));
    workspace::Host h1;
    h1.id = "h1";
    h1.alias = "h1";
    h1.label = "h1";
    h1.remote_base_root = "/srv/base";
    ws.hosts.push_back(std::move(h1));
    marker = cleanup::CleanupMarker{"another-instance", "8d1e4f5a-7b2c-4d3e-9f10-112233445566",
                                    cleanup::Phase::deleting,
                                    cleanup::Footprint{"local", {{p_folder.string(), false}}, "p1", {}}, {}};
    key = cleanup::marker_key(marker.footprint);
    cleanup::write_marker(ws.settings.extra, key, marker);
    if (!session_test::write_workspace_file(*state, ws)) return false;
    put_workspace(std::move(ws));

    // The application's pieces: the creation, the marker admission, the
    // spawn through the admission with the application's launch services.
    state->services.creation = std::make_shared<agent_creation::Creation>();
    state->life_cycle.cleanup = std::make_shared<thread_gate::MarkerAdmission>();
    auto settle = std::make_shared<launch_prep_testing::RecordingSettle>();
    settle->settle_now = true;
    state->life_cycle.settle = settle;
    gui::SpawnSeams seams = gui::plugin_spawn_seams();
    seams.launch = [this](api::App& a, agents_plugin::AppState& s, std::string_view project_id,
                          std::string_view agent_id, gui::AgentSnapshot snapshot) {
      return gui::launch_session(a, s, project_id, agent_id, std::move(snapshot),
                                 gui::LaunchOptions{.engine_budget = 20s, .services = &services});
    };
    state->services.sessions =
        std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(std::move(seams)));
    supervision = session_test::supervise_local(*state, *engine);
    baseline_uses = state.use_count();
    return true;
  }

  std::string file() const { return testing_support::slurp(state->workspace_file()); }
  std::size_t agents_in(std::string_view project) const {
    auto ws = workspace_codec::decode(file());
    if (!ws) return 0;
    for (const auto& p : ws->projects)
      if (p.id == project) return p.agents.size();
    return 0;
  }
};

TEST(CleanupAdmissionE2e, AMarkerRefusesNewThreadsInItsProjectAndItsRootsUntilCleared) {
  SESSION_IN_NETNS({
    CaWorld w;
    ASSERT_TRUE(w.start());
    const std::string before = w.file();

    // P takes no agent, local or remote, and nothing is saved.
    EXPECT_EQ(w.call("agent_add", R"({"projectId":"p1"})"), "err cleanupInProgress");
    EXPECT_EQ(w.call("agent_add_remote", R"({"projectId":"p1","hostId":"h1"})"), "err cleanupInProgress");
    EXPECT_EQ(w.file(), before);

    // Neither P's agent nor Q's agent in the marker's roots starts a child.
    EXPECT_EQ(w.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})"), "err cleanupInProgress");
    EXPECT_EQ(w.call("gui_spawn", R"({"projectId":"q1","agentId":"qf"})"), "err cleanupInProgress");
    EXPECT_TRUE(w.client->child_pids.copy().empty());
    EXPECT_FALSE(fs::exists(w.argv_file));

    // Q's other agent starts, and Q takes a new one.
    const std::string spawned = w.call("gui_spawn", R"({"projectId":"q1","agentId":"qo"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << w.engine->stderr_text();
    ASSERT_TRUE(testing_support::eventually([&] { return w.client->child_live_here("qo"); }, e2e::kWait))
        << w.engine->stderr_text();
    EXPECT_FALSE(w.client->child_live_here("qf"));
    EXPECT_EQ(w.call("agent_add", R"({"projectId":"q1"})").rfind("ok ", 0), 0u);
    EXPECT_EQ(w.agents_in("q1"), 3u);
    EXPECT_EQ(w.agents_in("p1"), 1u);

    // Once the cleanup's marker is cleared, P takes agents again.
    auto store = store::Store::for_app(*w.state, w.state->store());
    ASSERT_TRUE(store);
    const auto cleared = cleanup::clear_marker(*store, w.key, w.marker.operation_id);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(*cleared);
    EXPECT_EQ(w.call("agent_add", R"({"projectId":"p1"})").rfind("ok ", 0), 0u);
    EXPECT_EQ(w.call("agent_add_remote", R"({"projectId":"p1","hostId":"h1"})").rfind("ok ", 0), 0u);
    EXPECT_EQ(w.agents_in("p1"), 3u);
  });
}

}  // namespace cleanup_admission_e2e_test
