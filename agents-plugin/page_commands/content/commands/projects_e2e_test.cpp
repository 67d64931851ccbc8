// A folder added as a project becomes a running agent: `project_add` over a
// real agents.json in a HOME of the test's own, the eager clone made by real
// git, then `gui_spawn` of the new agent through the admission and the launch
// to the real corrald (in a network namespace of the test's own, on the local
// slot port), which starts fake_claude in the agent's clone.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/shell.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace projects_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

// The PATH the child gets finds "claude" (fake_claude) in the test's bin.
class PeAppServices final : public gui::AppLaunchServices {
 public:
  fs::path bin;
  std::optional<std::string> resolvable_path() override { return bin.string() + ":/usr/bin:/bin"; }
};

std::string pe_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

TEST(ProjectsE2e, AnAddedFolderIsSpawnedAsALiveChild) {
  SESSION_IN_NETNS({
    session_test::Rig rig;
    const long baseline_uses = rig.state.use_count();
    // The user's folder: a repository with one commit, pushed to a bare origin.
    const fs::path origin = rig.home.path() / "origin.git";
    const fs::path folder = rig.home.path() / "work" / "app";
    fs::create_directories(folder);
    ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q --bare " + sh_quote(origin)));
    ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(folder) + " && " + git_in(folder) +
                      "commit -q --allow-empty -m first && " + git_in(folder) + "remote add origin " +
                      sh_quote(origin) + " && " + git_in(folder) + "push -q origin main"));
    const fs::path bin = rig.home.path() / ".local" / "bin";
    fs::create_directories(bin);
    fs::create_symlink(VANTORY_FAKE_CLAUDE, bin / "claude");

    const fs::path record_file = rig.home.path() / "record";
    auto engine = session_test::launch_slot_engine(
        {{"FAKE_CLAUDE_RECORD", record_file.string()}, {"FAKE_CLAUDE_REPLY", "ok"}});
    ASSERT_TRUE(engine);

    // An empty workspace on disk.
    ASSERT_TRUE(session_test::write_workspace_file(*rig.state, workspace::Workspace{}));
    const cc::ClientPtr client = rig.state->local_client();
    auto supervision = session_test::supervise_local(*rig.state, *engine);
    e2e::Leftovers leftovers;

    testing_support::LogCapture log;
    const std::string added = rig.call("project_add", R"({"path":")" + folder.string() + R"("})");
    ASSERT_EQ(added.rfind("ok ", 0), 0u) << added;
    auto project = json::parse_value(added.substr(3));
    ASSERT_TRUE(project);
    const std::string project_id = pe_member(*project, "id");
    const json::Value* agents = project->is_object() ? project->as_object().if_contains("agents") : nullptr;
    ASSERT_TRUE(agents && agents->is_array() && agents->as_array().size() == 1u) << added;
    const json::Value& agent = agents->as_array()[0];
    const std::string agent_id = pe_member(agent, "id");
    const fs::path clone = pe_member(agent, "clonePath");
    ASSERT_FALSE(clone.empty()) << added;

    // The eager clone's thread ends with the agent's clone of the folder.
    ASSERT_TRUE(testing_support::eventually([&] { return rig.state.use_count() <= baseline_uses; }, e2e::kWait));
    ASSERT_TRUE(agents::clone::has_git_dir(clone));
    EXPECT_EQ(sh_out(git_in(clone) + "rev-parse HEAD"), sh_out(git_in(folder) + "rev-parse HEAD"));
    // The folder's base refresh fetched origin's branch (and no longer runs git there).
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !log.matching("INFO base_fetch project=" + folder.string() + " branch=main").empty(); },
        e2e::kWait))
        << testing::PrintToString(log.lines());

    PeAppServices services;
    services.bin = bin;
    gui::SpawnSeams seams = gui::plugin_spawn_seams();
    seams.launch = [&](api::App& app, agents_plugin::AppState& state, std::string_view pid, std::string_view aid,
                       gui::AgentSnapshot snapshot) {
      return gui::launch_session(app, state, pid, aid, std::move(snapshot),
                                 gui::LaunchOptions{.engine_budget = 20s, .services = &services});
    };
    rig.state->services.sessions =
        std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(std::move(seams)));
    auto settle = std::make_shared<launch_prep_testing::RecordingSettle>();
    settle->settle_now = true;
    rig.state->life_cycle.settle = settle;

    const std::string spawned =
        rig.call("gui_spawn", R"({"projectId":")" + project_id + R"(","agentId":")" + agent_id + R"("})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << engine->stderr_text();
    EXPECT_NE(spawned.find(R"("cwd":")" + clone.string() + "\""), std::string::npos) << spawned;
    ASSERT_TRUE(testing_support::eventually([&] { return client->child_live_here(agent_id); }, e2e::kWait))
        << engine->stderr_text();
    const auto pid = client->child_pids.with([&](const cc::IdMap<std::uint32_t>& m) {
      auto it = m.find(agent_id);
      return it == m.end() ? 0u : it->second;
    });
    ASSERT_NE(pid, 0u);
    leftovers.add(pid);
    // fake_claude runs in the agent's clone.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec), clone);
    supervision->stop();
  });
}

}  // namespace
}  // namespace projects_e2e_test
