// The shared adapters' rules: the session-id lookup by host, the
// removed-folder filter, the fixed error texts, the release without an
// engine client, and a terminal session ended on the test's own tmux server.
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "testing/temp_dir.hpp"

namespace command_adapters_test {

using namespace command_adapters;

TEST(CommandAdapters, AgentByProviderSessionIdKeepsToTheHost) {
  // The id "s-1" stands on two local agents and one remote one, and "s-2" on two different hosts,
  // so a lookup that ignored the host or the agent order would give a wrong row below.
  std::vector<workspace::Agent> agents(4);
  agents[0].id = "local-old";
  agents[0].session_history = {"s-1"};
  agents[1].id = "local-now";
  agents[1].claude_session_id = "s-1";
  agents[2].id = "remote";
  agents[2].host_id = "h1";
  agents[2].session_history = {"s-2", "s-1"};
  agents[3].id = "other-host";
  agents[3].host_id = "h2";
  agents[3].claude_session_id = "s-2";
  struct Row {
    std::optional<std::string> host;
    std::string_view session;
    std::optional<std::string_view> found;
  };
  // The last two rows ask for ids that exist, but only on other hosts: "h2" holds just "s-2", and
  // no local agent holds "s-2".
  const Row rows[] = {
      {std::nullopt, "s-1", "local-old"},  // the first in agent order, found in its history
      {"h1", "s-1", "remote"},
      {"h1", "s-2", "remote"},
      {"h2", "s-1", std::nullopt},
      {std::nullopt, "s-2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.session) + "@" + row.host.value_or("local"));
    const auto* agent = agent_by_provider_session(agents, row.host, row.session);
    // Compares ids rather than pointers, with no agent mapped to an empty optional, so one
    // comparison covers both found and not found.
    EXPECT_EQ(agent ? std::optional<std::string_view>(agent->id) : std::nullopt, row.found);
    EXPECT_EQ(has_agent_with_provider_session(agents, row.host, row.session), row.found.has_value());
  }
}

TEST(CommandAdapters, FixedTextsAndTheRemovedFolderFilter) {
  EXPECT_EQ(project_required(nullptr).error(), "project not found");
  workspace::Project p;
  EXPECT_EQ(*project_required(&p), &p);
  EXPECT_EQ(remote_home_required(std::nullopt).error(), "could not resolve remote $HOME on the host");
  EXPECT_EQ(*remote_home_required("/home/u"), "/home/u");
  testing_support::TempDir dir{"adapters"};
  EXPECT_EQ(removed_folder(dir.path()), std::nullopt) << "an existing folder";
  // The path is built but never created, so reading its metadata fails and the same path comes
  // back.
  EXPECT_EQ(removed_folder(dir.path() / "gone"), dir.path() / "gone");
  EXPECT_EQ(removed_folder(std::nullopt), std::nullopt);
  EXPECT_EQ(release_engine_child(std::nullopt, "a1"), 255);
  // A present optional around a null pointer must give the same code as no optional at all.
  EXPECT_EQ(release_engine_child(corrald_client::ClientPtr{}, "a1"), 255);
}

TEST(CommandAdapters, KillsATerminalSession) {
  tmux_test::StateWorld world;
  world.session("vantory-p1-a1");
  auto killed = kill_terminal_session(transport::Transport::local(), "vantory-p1-a1");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(*killed);
  // The same name again: the call itself still succeeds, and only the boolean tells that nothing
  // was ended.
  killed = kill_terminal_session(transport::Transport::local(), "vantory-p1-a1");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(*killed) << "none left to end";
}

}  // namespace command_adapters_test
