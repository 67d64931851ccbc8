// Renaming an agent over the plug-in's state on a real workspace file in a
// HOME of the test's own: what is saved, the label intent marker, the spawn
// guard, and the session rename sent to a fake engine linked as the agent's
// engine (tests/fakes/fake_engine logs what it reads).
#include "agents-plugin/agents/rename/rename.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/thread_gate/guards.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/workspace_store/store/test_env.hpp"
#include "agents-plugin/workspace_store/store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/dirs.hpp"
#include "testing/process.hpp"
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
  fs::path marker(std::string_view agent) const {
    auto data = kit::data_dir_path(kit::AppHandle{});
    EXPECT_TRUE(data);
    return data.value_or(fs::path()) / "runtime" / "label-intents" / (std::string(agent) + ".stamp");
  }
};

bool rn_link(const cc::ClientPtr& client, const link_test::FakeEngine& fake) {
  auto io = cc::CorraldIo::connect(cc::Endpoint::local(fake.port), "tok");
  if (!io) {
    ADD_FAILURE() << io.error().describe();
    return false;
  }
  client->set_link(std::move(*io));
  return true;
}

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

// Refusals before the save change nothing; a marker refused after the save
// answers its error with the label already stored, and only that agent's.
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

// The engine that runs the child is told the new title (Claude Code's
// session with remint, which it supports): the remote agent's through its
// host's client. A local child whose engine link is gone is logged and the
// rename still succeeds.
TEST(AgentRename, ALiveChildsEngineIsToldAndAFailedSendIsOnlyLogged) {
  RenameWorld world;
  auto fake = link_test::FakeEngine::start("");
  ASSERT_TRUE(fake);
  auto host_client = cc::CorraldClient::create(cc::Endpoint::local(cc::kSlotPorts[1]), cc::ClientRole::Primary);
  ASSERT_TRUE(rn_link(host_client, *fake));
  rn_live(host_client, "r1");
  {
    std::lock_guard lock(world.state->host_clients_mutex);
    world.state->host_clients["h1"] = host_client;
  }
  rn_live(world.state->local_client(), "a1");  // the local client has no link

  LogCapture log;
  ASSERT_TRUE(world.rename("r1", "far title", true));
  EXPECT_TRUE(testing_support::eventually([&] { return fake->log_has("renameSession"); }, e2e::kWait))
      << fake->log_text();
  EXPECT_TRUE(fake->log_has("far title")) << fake->log_text();
  EXPECT_TRUE(fake->log_has("\"remint\":true")) << fake->log_text();
  EXPECT_EQ(log.matching("[vantory] INFO gui.rename_session agent=r1 live=true sent=true").size(), 1u)
      << testing::PrintToString(log.lines());

  auto local = world.rename("a1", "near title", true);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(world.label_on_disk("a1"), "near title");
  const auto failed = log.matching("[vantory] WARN gui.rename_session_failed agent=a1 err=\"corrald not connected\"");
  EXPECT_EQ(failed.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("[vantory] INFO gui.rename_session agent=a1 live=true sent=false").size(), 1u);

  // a rename that leaves the session alone sends nothing to a live child
  ASSERT_TRUE(world.rename("r1", "quiet", false));
  EXPECT_EQ(log.matching("gui.rename_session agent=r1").size(), 1u);
}

}  // namespace rename_test
