// Renaming an agent over the plug-in's state on a real workspace file in a
// HOME of the test's own: what is saved, the label intent marker, the spawn
// guard, and the session rename through the real corrald to a fake_claude
// child.
#include "agents-plugin/agents/creation/rename/rename.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/dirs.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "testing/recording_app.hpp"

namespace rename_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

workspace::Agent rn_agent(std::string id, std::string label, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.host_id = std::move(host);
  return a;
}

// The state over a workspace with project "p1": a local agent "a1", a
// remote agent "r1" on host "h1" and an agent whose id cannot name a marker.
struct RenameWorld {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  RenameWorld() {
    app.manage(state);
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "app";
    p.path = home.path().string();
    p.agents = {rn_agent("a1", "agent 1"), rn_agent("r1", "far", "h1"), rn_agent("a/1", "odd")};
    ws.projects = {p};
    workspace::Host h;
    h.id = "h1";
    h.alias = "h1.invalid";
    ws.hosts = {h};
    store_testing::write_workspace(home, ws);
  }
  std::expected<workspace::Agent, std::string> rename(std::string_view agent, std::string_view label, bool sync,
                                                      std::string_view project = "p1") {
    return agent_rename::agent_rename_blocking(*state, project, agent, label, sync);
  }
  std::string label_on_disk(std::string_view agent) const {
    for (const auto& p : store_testing::read_workspace(home).projects)
      for (const auto& a : p.agents)
        if (a.id == agent) return a.label;
    return "<none>";
  }
  std::string held_label(std::string_view agent) const {
    auto ws = state->store().workspace.lock();
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.id == agent) return a.label;
    return "<none>";
  }
  fs::path marker(std::string_view agent) const {
    auto data = kit::data_dir_path(kit::AppHandle{});
    EXPECT_TRUE(data);
    return data.value_or(fs::path()) / "runtime" / "label-intents" / (std::string(agent) + ".stamp");
  }
};

void rn_live(const cc::ClientPtr& client, std::string_view agent) {
  client->live_children.with([&](cc::IdSet& s) { cc::insert_id(s, agent); });
}

// Without a live child the label and (when kept in step) the marker are all
// that change; the label is stored trimmed and no session line is written.
TEST(AgentRename, TheLabelIsSavedAndTheMarkerWrittenOnlyWhenAsked) {
  RenameWorld world;
  LogCapture log;
  auto plain = world.rename("a1", "  first  ", false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->label, "first");
  EXPECT_EQ(world.label_on_disk("a1"), "first");
  EXPECT_FALSE(fs::exists(world.marker("a1")));

  auto synced = world.rename("a1", "second", true);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(synced->label, "second");
  EXPECT_EQ(synced->id, "a1");
  EXPECT_EQ(world.label_on_disk("a1"), "second");
  EXPECT_TRUE(fs::is_regular_file(world.marker("a1")));
  // the remote agent's marker is written too, although its host has no engine client
  ASSERT_TRUE(world.rename("r1", "far away", true));
  EXPECT_TRUE(fs::is_regular_file(world.marker("r1")));
  EXPECT_TRUE(log.matching("gui.rename_session").empty()) << testing::PrintToString(log.lines());
}

// Refusals change nothing, a refused save included; a marker refused after
// the save answers its error with the label already stored.
TEST(AgentRename, RefusalsAndAMarkerFailureAfterTheSave) {
  RenameWorld world;
  const ino_t before = store_testing::workspace_inode(world.home);
  struct Case {
    const char* project;
    const char* agent;
    const char* label;
    const char* error;
  };
  const Case cases[] = {
      {"p1", "a1", "   ", "agent name cannot be empty"},
      {"p1", "a1", "", "agent name cannot be empty"},
      {"p1", "a1", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "agent name is too long"},
      {"p9", "a1", "new", "project not found"},
      {"p1", "zz", "new", "agent not found"},
  };
  for (const Case& c : cases) {
    auto r = world.rename(c.agent, c.label, true, c.project);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(store_testing::workspace_inode(world.home), before) << "a refusal saved";
  EXPECT_EQ(world.label_on_disk("a1"), "agent 1");

  // A refused save answers the store's text; neither the file nor the held
  // record has the new label, and no marker is written.
  store_testing::put(world.home.backup(), store_testing::with_version(store_testing::sample(1), 3));
  auto refused = world.rename("a1", "unsaved", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("workspace", 0), 0u) << refused.error();
  EXPECT_EQ(store_testing::workspace_inode(world.home), before);
  EXPECT_EQ(world.held_label("a1"), "agent 1");
  EXPECT_FALSE(fs::exists(world.marker("a1")));
  fs::remove(world.home.backup());

  auto odd = world.rename("a/1", "renamed", true);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "invalid internal agent id");
  EXPECT_EQ(world.label_on_disk("a/1"), "renamed");
  EXPECT_FALSE(fs::exists(world.marker("a/1").parent_path() / "a"));
}

// A local agent kept in step waits for its spawn guard (no spawn may start
// between the label and the session rename); a remote agent, or a rename
// that leaves the session alone, does not take it.
TEST(AgentRename, OnlyALocalAgentKeptInStepWaitsForItsSpawnGuard) {
  RenameWorld world;
  auto guard = thread_gate::spawn_guard_for(world.state->gates, "a1");
  auto remote_guard = thread_gate::spawn_guard_for(world.state->gates, "r1");
  std::unique_lock hold(*guard);
  std::unique_lock remote_hold(*remote_guard);
  ASSERT_TRUE(world.rename("a1", "unsynced", false));
  ASSERT_TRUE(world.rename("r1", "remote", true));

  auto waiting = std::async(std::launch::async, [&] { return world.rename("a1", "synced", true); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(world.label_on_disk("a1"), "unsynced");
  hold.unlock();
  auto done = waiting.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(world.label_on_disk("a1"), "synced");
}

// The engine that runs the child is told the new title: the real corrald,
// here as the remote agent's host engine (a supervised client registered for
// its host), hands it to the fake_claude child it runs, which reads a
// rename_session control request, and re-mints Claude Code's remote control
// session. A local child whose engine link is gone is logged and the rename
// still succeeds; a rename that leaves the session alone sends nothing.
TEST(AgentRename, ALiveChildsEngineIsToldAndAFailedSendIsOnlyLogged) {
  RenameWorld world;
  auto engine = sv_test::start_engine();
  ASSERT_TRUE(engine);
  auto host_client = cc::CorraldClient::create(cc::Endpoint::local(engine->endpoint().port), cc::ClientRole::Primary);
  auto services = std::make_shared<sv_test::TestServices>(engine->token());
  e2e::Leftovers left;
  cc::Supervision supervision(host_client, services);
  ASSERT_TRUE(testing_support::eventually([&] { return host_client->is_ready(); }, e2e::kWait));
  {
    std::lock_guard lock(world.state->host_clients_mutex);
    world.state->host_clients["h1"] = host_client;
  }
  const fs::path record = engine->dir() / "claude-stdin";
  cc::subscribe(host_client, "r1");
  auto spawned = cc::send_spawn_frame(
      host_client, "r1",
      sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE, {{"FAKE_CLAUDE_RECORD", record.string()}}),
      cc::kBypassFalse);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(testing_support::eventually([&] { return host_client->child_live_here("r1"); }, e2e::kWait));
  for (const auto& [agent, pid] : host_client->child_pids.copy()) left.add(pid);
  rn_live(world.state->local_client(), "a1");  // the local client has no link

  LogCapture log;
  auto renamed = world.rename("r1", "  the new title ", true);
  ASSERT_TRUE(renamed) << renamed.error();
  const auto stdin_text = [&] { return fs::exists(record) ? testing_support::slurp(record) : std::string(); };
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        const std::string text = stdin_text();
        return text.find("\"rename_session\"") != std::string::npos &&
               text.find("\"title\":\"the new title\"") != std::string::npos;
      },
      e2e::kWait))
      << stdin_text();
  EXPECT_TRUE(engine->wait_for_log("child_rename agent=r1"));
  EXPECT_TRUE(engine->wait_for_log("remint=true"));
  EXPECT_EQ(log.matching("[vantory] INFO gui.rename_session agent=r1 live=true sent=true").size(), 1u)
      << testing::PrintToString(log.lines());

  auto local = world.rename("a1", "near title", true);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(world.label_on_disk("a1"), "near title");
  const auto failed = log.matching("[vantory] WARN gui.rename_session_failed agent=a1 err=\"corrald not connected\"");
  EXPECT_EQ(failed.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("[vantory] INFO gui.rename_session agent=a1 live=true sent=false").size(), 1u);

  ASSERT_TRUE(world.rename("r1", "quiet", false));
  EXPECT_EQ(log.matching("gui.rename_session agent=r1").size(), 1u);
  supervision.stop();
}

}  // namespace rename_test
