// The sweep over a real plug-in state in a HOME of the test's own, against
// real processes named as providers started with this HOME's hooks settings:
// the removed agent's process ends, logged once; the listed agent's, one
// without an identity and one of another program's settings path stay.
#include "agents-plugin/agents/stray_agents/sweep.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/fleet/test_children.hpp"
#include "kit/dirs.hpp"
#include "testing/agent_ids.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace stray_agents {
namespace {

using fleet::testing::Child;
using testing_support::LogCapture;

std::vector<std::string> provider(const std::string& settings) {
  return {"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings};
}

bool ended(const Child& c) {
  const std::optional<char> state = fleet::proc_state("/proc/" + std::to_string(c.pid()));
  return !state || *state == 'Z';
}

TEST(StrayAgents, OnlyTheProcessOfAnAgentNoLongerListedIsEndedAndLoggedOnce) {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  const auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  const std::string kept = testing_support::own_agent_id("kept");
  const std::string gone = testing_support::own_agent_id("gone");
  {
    workspace::Project p;
    p.id = "p1";
    p.path = home.path().string();
    workspace::Agent a;
    a.id = kept;
    p.agents.push_back(a);
    state->store().workspace.lock()->projects.push_back(p);
  }
  const auto data = kit::data_dir_path(state->dirs());
  ASSERT_TRUE(data);
  const std::string settings = (*data / "vantory-hooks-settings.json").string();

  Child listed(provider(settings), home.path(), {"VANTORY_AGENT_ID=" + kept});
  Child removed(provider(settings), home.path(), {"VANTORY_AGENT_ID=" + gone});
  Child nameless(provider(settings), home.path());
  Child elsewhere(provider("/elsewhere/vantory-hooks-settings.json"), home.path(), {"VANTORY_AGENT_ID=" + gone});
  for (const Child* c : {&listed, &removed, &nameless, &elsewhere}) ASSERT_TRUE(c->started());

  LogCapture log;
  const SweepEnv env{"/proc", std::chrono::milliseconds(500)};
  // a child's command line is the provider's once its spawn is done
  std::size_t count = 0;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count == 0 && std::chrono::steady_clock::now() < by) count = end_unlisted_agent_processes(*state, env);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(ended(removed));
  EXPECT_FALSE(ended(listed));
  EXPECT_FALSE(ended(nameless));
  EXPECT_FALSE(ended(elsewhere));
  EXPECT_EQ(end_unlisted_agent_processes(*state, env), 0u);

  std::vector<std::string> said;
  for (const std::string& line : log.lines()) {
    if (line.find("gui.stray_agent_ended") != std::string::npos) said.push_back(line);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].ends_with(" INFO gui.stray_agent_ended agent=" + gone + " pid=" + std::to_string(removed.pid())))
      << said[0];
}

}  // namespace
}  // namespace stray_agents
