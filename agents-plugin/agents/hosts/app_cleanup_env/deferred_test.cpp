// A remote clone left for the host's reconnect sweep: recorded once, the
// deferred count logged every time; a sweep's own cleanup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_cleanups.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/deferred.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace cleanup {
namespace {

using host_links_test::hl_host;
using host_links_test::HlWorld;
using testing_support::LogCapture;

TEST(DeferredRemoteClone, RecordedOnceAndCountedWithTheHostsOrphanedProjects) {
  workspace::Host h1 = hl_host("h1", "box", "/srv/b");
  h1.orphaned_projects = {"p9"};
  h1.orphaned_sessions = {"s1", "s2"};  // not counted
  HlWorld w({}, {h1});
  LogCapture log;
  defer_host_cleanup_on_remove(*w.state, "h1", "/srv/b/clones/p1/a1");
  defer_host_cleanup_on_remove(*w.state, "h1", "/srv/b/clones/p1/a1/");  // the same path
  defer_host_cleanup_on_remove(*w.state, "h1", "/srv/b/clones/p1/a2");
  defer_host_cleanup_on_remove(*w.state, "h9", "/srv/b/clones/p1/a3");  // unknown: nothing
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "agent_remove.clone_orphaned host_id=h1 (deferred to reconnect sweep)",
                              "cleanup.deferred host_id=h1 entries=2",
                              "cleanup.deferred host_id=h1 entries=2",
                              "agent_remove.clone_orphaned host_id=h1 (deferred to reconnect sweep)",
                              "cleanup.deferred host_id=h1 entries=3",
                          }));
  // Saved: a fresh read of the file holds both, in order.
  const auto saved = store::reload_workspace(*w.state);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->hosts.size(), 1u);
  EXPECT_EQ(saved->hosts[0].orphaned_clones, (std::vector<std::string>{"/srv/b/clones/p1/a1", "/srv/b/clones/p1/a2"}));
}

// A sweep's cleanup of an orphaned project on a host the workspace does not
// know: refused before anything is deleted, its marker gone again.
TEST(AppHostCleanup, ASweepsCleanupOnAnUnknownHostIsRefusedAndLeavesNoMarker) {
  HlWorld w({});
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  const auto request = seed_plans::orphan_project_cleanup_request("h9", "/srv/b", "p1");
  ASSERT_TRUE(request);
  AppHostCleanup sweep;
  LogCapture log;
  EXPECT_EQ(sweep.run(*w.state, *request), std::string("unreachable"));
  EXPECT_EQ(log.matching("cleanup.preflight_refused host_id=h9 reason=unreachable").size(), 1u);
  EXPECT_FALSE(app_has_marker_to_resume(*w.state, "h9"));
  {
    std::lock_guard lock(w.state->cleanups_in_flight_mutex);
    EXPECT_TRUE(w.state->cleanups_in_flight.empty());
  }
  // Without a declaration of its own the instance takes part in no cleanup.
  HlWorld undeclared({});
  EXPECT_EQ(sweep.run(*undeclared.state, *request), std::string("instanceUncoordinated"));
}

}  // namespace
}  // namespace cleanup
