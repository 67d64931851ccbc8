// The plug-in's thread host asks for the history refresh after a removal:
// an agent whose host has no engine client is "noDaemon" and starts no
// thread; an agent of this computer gets the thread on the local client,
// which without a link logs notSent.
#include <gtest/gtest.h>

#include <string>

#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace history_refresh_test {

namespace {

using host_links_test::hl_agent;
using host_links_test::hl_host;
using host_links_test::hl_project;

TEST(ThreadHostHistoryRefresh, NoDaemonOrAThreadOnTheAgentsEngine) {
  host_links_test::HlWorld world({hl_project("p1", {hl_agent("a-local"), hl_agent("a-remote", 2, "h1")})},
                                 {hl_host("h1", "box", "/srv/base")});
  thread_gate::AppThreadHost host(*world.state);
  testing_support::LogCapture log;

  thread_gate::ThreadFacts remote;
  remote.project_id = "p1";
  remote.agent_id = "a-remote";
  remote.host_id = "h1";
  remote.session_id = "s-remote";
  EXPECT_EQ(host.history_refresh(remote), std::unexpected(std::string("noDaemon")));

  thread_gate::ThreadFacts local;
  local.project_id = "p1";
  local.agent_id = "a-local";
  local.session_id = "s-local";
  EXPECT_TRUE(host.history_refresh(local));
  EXPECT_TRUE(testing_support::eventually([&] { return !log.matching("agent_remove.history_refresh").empty(); }));
  EXPECT_EQ(log.matching("agent_remove.history_refresh"),
            std::vector<std::string>{
                "[vantory] INFO agent_remove.history_refresh agent=a-local session=s-local outcome=notSent"});
}

}  // namespace

}  // namespace history_refresh_test
