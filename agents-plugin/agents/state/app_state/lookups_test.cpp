// all_corrald_clients and list_folder_bounded; the permission decay the
// state gives its store.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/lookups.hpp"
#include "agents-plugin/agents/state/session_services/browser_mcp_server.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace agents_plugin_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using agents_plugin::DiscoveryBudget;
using agents_plugin::list_folder_bounded;

void make_entries(const fs::path& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  for (const auto& name : names) std::ofstream(dir / name) << name;
}

TEST(ListFolderBounded, BudgetRows) {
  struct Row {
    std::uint64_t remaining;
    std::size_t entries;
    std::size_t listed;
    bool truncated;
  };
  // The rows sit on both sides of the limit: 3 for 3 spends the budget without meeting another
  // entry, so nothing is truncated, while 3 for 4 meets the fourth entry with nothing remaining.
  // With 0 remaining, only a folder that has an entry counts as truncated.
  for (const Row& row : {Row{3, 3, 3, false}, Row{3, 4, 3, true}, Row{0, 0, 0, false}, Row{0, 1, 0, true},
                         Row{10, 2, 2, false}}) {
    SCOPED_TRACE(testing::Message() << row.remaining << " for " << row.entries);
    testing_support::TempDir dir("bounded");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < row.entries; ++i) names.push_back("e" + std::to_string(i));
    make_entries(dir.path(), names);
    // Visited starts at 5 to show that a listing adds to the run's count instead of resetting it:
    // the 3 for 4 row ends at 8.
    DiscoveryBudget budget{row.remaining, 5, false};
    const auto listed = list_folder_bounded(dir.path(), budget);
    EXPECT_EQ(listed.size(), row.listed);
    EXPECT_EQ(budget.truncated, row.truncated);
    EXPECT_EQ(budget.remaining, row.remaining - row.listed);
    EXPECT_EQ(budget.visited, 5 + row.listed);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    // Which entries survive a truncated listing depends on the directory's own order, so the names
    // are checked for membership and not against a fixed list.
    for (const auto& path : listed) {
      EXPECT_EQ(path.parent_path(), dir.path());
      EXPECT_NE(std::find(names.begin(), names.end(), path.filename().string()), names.end());
    }
  }
}

TEST(ListFolderBounded, SortedWhateverTheFileSystemYieldsAndSharedAcrossFolders) {
  testing_support::TempDir dir("bounded");
  // Names that a byte-wise sort and a hashed directory order would not agree on.
  make_entries(dir.path() / "one", {"zeta", "alpha", "Mid", "beta-2", "beta", "a.b", "a"});
  make_entries(dir.path() / "two", {"y", "x"});
  // Eight covers the seven entries of the first folder and leaves one for the second, whose other
  // entry then meets an empty budget.
  DiscoveryBudget budget{8, 0, false};
  const auto first = list_folder_bounded(dir.path() / "one", budget);
  std::vector<std::string> names;
  for (const auto& p : first) names.push_back(p.filename().string());
  // Upper case sorts before lower case, and a name sorts before a longer one that starts with it,
  // as "a" before "a.b" and "beta" before "beta-2".
  EXPECT_EQ(names, (std::vector<std::string>{"Mid", "a", "a.b", "alpha", "beta", "beta-2", "zeta"}));
  const auto second = list_folder_bounded(dir.path() / "two", budget);
  // Only the count is fixed here: either "x" or "y" may be the entry the file system yields first.
  EXPECT_EQ(second.size(), 1u);
  EXPECT_TRUE(budget.truncated);
  EXPECT_EQ(budget.remaining, 0u);
  EXPECT_EQ(budget.visited, 8u);
}

TEST(ListFolderBounded, UnreadableFolderCostsNothing) {
  testing_support::TempDir dir("bounded");
  std::ofstream(dir.path() / "file") << "x";
  // Two ways for the opening to fail: a path that does not exist and one that is a regular file.
  // Both return before the loop, so the budget keeps its starting values of 2 and 1.
  for (const fs::path& folder : {dir.path() / "missing", dir.path() / "file"}) {
    DiscoveryBudget budget{2, 1, false};
    EXPECT_TRUE(list_folder_bounded(folder, budget).empty());
    EXPECT_EQ(budget.remaining, 2u);
    EXPECT_EQ(budget.visited, 1u);
    EXPECT_FALSE(budget.truncated);
  }
}

TEST(AllCorraldClients, SnapshotOfTheClientsByHostInHostOrder) {
  // Declared first and so destroyed last: the home and the application both outlive the state
  // built on them.
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  EXPECT_TRUE(agents_plugin::all_corrald_clients(*state).empty());
  // The local client is not in the map by host; all_clients puts it in front of the map's clients,
  // so it is there even when the map is empty.
  EXPECT_EQ(state->all_clients(), (std::vector<cc::ClientPtr>{state->local_client()}));

  // Created and inserted as b, then a, so that the expected order a, b can only come from the
  // map's keys.
  const auto b = cc::CorraldClient::create(cc::Endpoint::remote("b", "/tmp/b.sock"), cc::ClientRole::Primary);
  const auto a = cc::CorraldClient::create(cc::Endpoint::remote("a", "/tmp/a.sock"), cc::ClientRole::Primary);
  {
    // The lock lives in its own block because all_corrald_clients takes the same mutex further
    // down.
    std::lock_guard lock(state->host_clients_mutex);
    state->host_clients.emplace("b", b);
    state->host_clients.emplace("a", a);
  }
  const auto before = a.use_count();
  const auto clients = agents_plugin::all_corrald_clients(*state);
  EXPECT_EQ(clients, (std::vector<cc::ClientPtr>{a, b}));
  // Compared with the count taken just before, since the test and the map hold references too; the
  // snapshot adds exactly one. The expected vector of the previous check was a temporary, so its
  // copies are already gone.
  EXPECT_EQ(a.use_count(), before + 1);
  EXPECT_EQ(state->all_clients(), (std::vector<cc::ClientPtr>{state->local_client(), a, b}));
}

// A workspace read back through the plug-in's state lowers what does not
// survive a restart: Claude Code's bypass mode becomes "auto", the rest stays.
TEST(AppStateStore, AWorkspaceReadBackLowersTheModesThatDoNotSurviveARestart) {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  workspace::Workspace ws;
  auto& project = ws.projects.emplace_back();
  project.id = "p1";
  project.name = "p1";
  project.path = home.path().string();
  // One agent for each outcome: the claude mode is lowered on reading, the muse mode must come
  // back as it was written.
  for (auto [id, kind, mode] : {std::tuple{"a1", workspace::AgentKind::claude, "bypassPermissions"},
                                std::tuple{"a2", workspace::AgentKind::muse, "unrestricted"}}) {
    auto& agent = project.agents.emplace_back();
    agent.id = id;
    agent.kind = kind;
    agent.permission_mode = mode;
  }
  // Used for its path only: the text is written straight to the file that load reads, without a
  // save through the store.
  auto backend = store::FileBackend::for_app(*state, state->store());
  ASSERT_TRUE(backend) << backend.error().text();
  const auto text = workspace_codec::encode(ws);
  ASSERT_TRUE(text) << text.error();
  // The temporary stream is flushed and closed at the end of this statement, before load opens the
  // file.
  std::ofstream(backend->workspace_path) << *text;

  const auto loaded = workspace::load(*state);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // An assertion that ends the test, because the next line indexes the first project; the agent
  // count below guards its two look-ups in the same way.
  ASSERT_EQ(loaded->workspace.projects.size(), 1u);
  const auto& agents = loaded->workspace.projects[0].agents;
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].permission_mode, "auto");
  EXPECT_EQ(agents[1].permission_mode, "unrestricted");
}

// The browser MCP server as the relay sees it: records each relayed call.
struct RelayRecorder final : gui::BrowserMcpServer {
  // Only relay_call records anything; the other overrides do nothing, and this one reports
  // success.
  bool ensure_listener(std::string_view) override { return true; }
  void note_spawn_token(std::string_view, std::optional<std::string>) override {}
  void adopt_spawn_token(std::string_view, bool, std::optional<std::string_view>) override {}
  void takeover_transition(std::string_view) override {}
  void release_holds(std::uint32_t, std::string_view) override {}
  void agent_closed(std::string_view) override {}
  // The verdict arrives already decided in `served`, so the recorded text shows the state's
  // decision, for example "here served".
  void relay_call(cc::RelayJob job, bool served) override {
    calls.push_back(job.agent_id + (served ? " served" : " refused"));
  }
  std::vector<std::string> calls;
};

// A relayed call is served only for an agent of the sending engine: a
// host's engine for that host's agents, the local engine for agents without
// a host; never for an agent the workspace does not hold.
TEST(BrowserRelayCall, ServedOnlyForTheAgentsOfTheSendingEngine) {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  {
    // The guard holds the workspace until the block ends, so it is released before the relay calls
    // below.
    auto ws = state->store().workspace.lock();
    auto& project = ws->projects.emplace_back();
    project.id = "p1";
    // A null host leaves host_id unset, which is what makes "here" an agent of the local engine.
    for (auto [id, host] : {std::pair<const char*, const char*>{"here", nullptr}, {"on_h1", "h1"}, {"on_h2", "h2"}}) {
      auto& agent = project.agents.emplace_back();
      agent.id = id;
      if (host != nullptr) agent.host_id = host;
    }
  }
  const auto recorder = std::make_shared<RelayRecorder>();
  // The state gets a shared reference and the test keeps its own, through which it reads the calls
  // afterwards.
  state->services.browser_mcp = recorder;
  const auto h1 = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/tmp/h1.sock"), cc::ClientRole::Primary);
  // A second client of the local endpoint in another role: it must get the same answers as the
  // local client, so the endpoint counts and not the client object or its role.
  const auto peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
  for (const cc::ClientPtr& client : {state->local_client(), peer, h1}) {
    // No client for h2 is made, so "on_h2" is refused by all three senders; "unknown" is in no
    // project at all.
    for (const char* agent : {"here", "on_h1", "on_h2", "unknown"}) {
      state->browser_relay_call(cc::RelayJob{client, agent, "c1", json::Value(nullptr)});
    }
  }
  // Twelve calls, four for each client in loop order. They are read without waiting, so each relay
  // call must reach the recorder before browser_relay_call returns.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                 "here served", "on_h1 refused", "on_h2 refused", "unknown refused",    // local
                                 "here served", "on_h1 refused", "on_h2 refused", "unknown refused",    // peer
                                 "here refused", "on_h1 served", "on_h2 refused", "unknown refused"}));  // h1
}

}  // namespace agents_plugin_test
