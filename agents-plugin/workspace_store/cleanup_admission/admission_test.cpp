// The admission checks on workspaces loaded by the file store from a real
// agents.json: projects P and Q whose folders nest, hosts h1 and h2 with the
// same base folder, h3 without one, and the markers in the settings.
#include "agents-plugin/workspace_store/cleanup_admission/admission.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"

namespace cleanup {
namespace {

using store_testing::Home;
using store_testing::Instance;

const Admission kAdmitted = std::nullopt;
const Admission kRefused = std::string("cleanupInProgress");

workspace::Agent agent(std::string id, std::optional<std::string> host = {}, std::optional<std::string> clone = {},
                       bool in_place = false) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.host_id = std::move(host);
  a.clone_path = std::move(clone);
  a.in_place = in_place;
  return a;
}

workspace::Host host(std::string id, std::optional<std::string> base) {
  workspace::Host h;
  h.id = std::move(id);
  h.alias = h.id;
  h.label = h.id;
  h.remote_base_root = std::move(base);
  return h;
}

// The workspace as the store loads it after `markers` were written to the file.
workspace::Workspace loaded(const std::vector<CleanupMarker>& markers) {
  Home home;
  Instance app;
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "P";
  p.name = "p";
  p.path = "/w/p";
  p.agents = {agent("pa", {}, "/w/p/clones/pa"), agent("pr", "h1")};
  workspace::Project q;
  q.id = "Q";
  q.name = "q";
  q.path = "/w/p/q";  // inside P's folder
  q.agents = {agent("qa", {}, "/w/p/clones/qa"), agent("qb", {}, "/w/q/qb"), agent("q1", "h1"), agent("q2", "h2"),
              agent("qc", "h2", "/elsewhere/qc"), agent("qn", {}), agent("qi", {}, "/w/p/clones/qi", true)};
  ws.projects = {p, q};
  ws.hosts = {host("h1", "/srv/base"), host("h2", "/srv/base"), host("h3", std::nullopt)};
  for (const CleanupMarker& m : markers) write_marker(ws.settings.extra, marker_key(m.footprint), m);
  store_testing::write_workspace(home, ws);
  return store::read_through(app.state, *app.app);
}

CleanupMarker marker(Phase phase, std::string host, std::vector<std::string> roots,
                     std::optional<std::string> project = {}) {
  CleanupMarker m{"inst", "op", phase, Footprint{std::move(host), {}, std::move(project), {}}, {}};
  for (auto& r : roots) m.footprint.roots.push_back(Root{std::move(r), false});
  return m;
}

TEST(CleanupAdmission, ANewThreadInAProjectUnderCleanup) {
  for (const Phase phase : {Phase::preflight, Phase::deleting}) {
    SCOPED_TRACE(std::string(spelling(phase)));
    // The marker of P lies on h1 with P's folder among its roots: a thread of
    // P is refused whatever host it would use; Q is not, though its folder
    // lies inside P's.
    const workspace::Workspace ws = loaded({marker(phase, "h1", {"/w/p"}, "P")});
    ASSERT_EQ(read_markers(ws.settings.extra).size(), 1u);
    EXPECT_EQ(admit_new_thread(ws, "P"), kRefused);
    EXPECT_EQ(admit_new_thread(ws, "Q"), kAdmitted);
    EXPECT_EQ(admit_new_thread(ws, "PP"), kAdmitted);
    EXPECT_EQ(admit_target(ws, "P", "pa", std::nullopt), kRefused);
    EXPECT_EQ(admit_target(ws, "P", "pa", "h3"), kRefused);
  }
  EXPECT_EQ(admit_new_thread(loaded({}), "P"), kAdmitted);
}

TEST(CleanupAdmission, PathsAndMovesOnTheMarkersHost) {
  const workspace::Workspace ws = loaded({marker(Phase::deleting, "local", {"/w/p/clones"}),
                                          marker(Phase::preflight, "h1", {"/srv/base/clones/Q"})});
  struct Case {
    const char* name;
    Admission got;
    Admission want;
  };
  const Case cases[] = {
      {"a local path in the root", admit_path(ws, "local", "/w/p/clones/qa/src"), kRefused},
      {"the same path on a host", admit_path(ws, "h2", "/w/p/clones/qa"), kAdmitted},
      {"a local path beside the root", admit_path(ws, "local", "/w/p/clonesx"), kAdmitted},
      {"a move to this computer checks the project only", admit_target(ws, "Q", "qa", std::nullopt), kAdmitted},
      {"a move to h1 lands in its root", admit_target(ws, "Q", "qa", "h1"), kRefused},
      {"h1's marker does not hold h2", admit_target(ws, "Q", "qa", "h2"), kAdmitted},
      {"a host without a base admits", admit_target(ws, "Q", "qa", "h3"), kAdmitted},
      {"a host with no record admits", admit_target(ws, "Q", "qa", "h9"), kAdmitted},
      {"another project's folder on h1", admit_target(ws, "P", "pa", "h1"), kAdmitted},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(CleanupAdmission, AgentFoldersAndTheirFence) {
  const workspace::Workspace ws = loaded({marker(Phase::deleting, "h1", {"/srv/base/clones/Q"})});
  using F = std::vector<AgentFolder>;
  EXPECT_EQ(agent_folders(ws, "Q", "qa"), (F{{"local", "/w/p/clones/qa"}}));
  EXPECT_EQ(agent_folders(ws, "Q", "qn"), F{});                          // local, no clonePath
  EXPECT_EQ(agent_folders(ws, "Q", "qi"), F{});                          // in place
  EXPECT_EQ(agent_folders(ws, "Q", "q1"), (F{{"h1", "/srv/base/clones/Q/q1"}}));
  EXPECT_EQ(agent_folders(ws, "Q", "qc"), (F{{"h2", "/elsewhere/qc"}}));  // the recorded path wins
  EXPECT_EQ(agent_folders(ws, "Q", "nobody"), F{});
  EXPECT_EQ(agent_folders(ws, "R", "qa"), F{});

  // The fence of a thread: each of its folders on its own host.
  const auto fenced = [&](std::string_view id) {
    for (const AgentFolder& f : agent_folders(ws, "Q", id))
      if (admit_path(ws, f.host, f.path)) return true;
    return false;
  };
  EXPECT_TRUE(fenced("q1"));
  EXPECT_FALSE(fenced("q2"));  // the same path, on h2
  EXPECT_FALSE(fenced("qa"));
}

}  // namespace
}  // namespace cleanup
