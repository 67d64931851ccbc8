// Agent snapshots over the plug-in's in-memory workspace, and the session's
// working directory against real folders.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace snapshot_test {

namespace fs = std::filesystem;

workspace::Agent snt_agent(std::string id, std::optional<std::uint32_t> slot = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.port_slot = slot;
  return a;
}

struct SnapshotWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  SnapshotWorld() {
    workspace::Project p1;
    p1.id = "p1";
    p1.path = "/srv/p1";
    // Slots 0, 2, 5 and 5 leave 1 as the lowest gap for "new". The shared 5 checks that a
    // duplicate does no harm, and that "five" keeps its own slot although "dup" has it too.
    p1.agents = {snt_agent("a0", 0), snt_agent("a2", 2), snt_agent("new"), snt_agent("five", 5), snt_agent("dup", 5)};
    workspace::Project p2;
    p2.id = "p2";
    p2.agents = {snt_agent("elsewhere", 7)};
    // The lock ends with the constructor, so the tests can take it again.
    auto ws = state->store().workspace.lock();
    ws->projects = {p1, p2};
  }
};

TEST(AgentSnapshot, SlotsFindsAndMisses) {
  SnapshotWorld w;
  // The second round would report a slot that is not fresh if the first had stored its proposal.
  for (int round = 0; round < 2; ++round) {
    auto fresh = gui::snapshot_agent(*w.state, "p1", "new");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->port_slot, 1u);  // the gap between 0 and 2, the same each time
    EXPECT_TRUE(fresh->port_slot_fresh);
    EXPECT_EQ(fresh->project_path, fs::path("/srv/p1"));
    EXPECT_FALSE(w.state->store().workspace.lock()->projects[0].agents[2].port_slot);  // nothing written back
  }
  auto own = gui::snapshot_agent(*w.state, "p1", "five");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->port_slot, 5u);
  EXPECT_FALSE(own->port_slot_fresh);

  // The agent does exist, but in p2, so this shows that the search stays within the named project.
  EXPECT_EQ(gui::snapshot_agent(*w.state, "p1", "elsewhere").error(), "agent not found");
  EXPECT_EQ(gui::snapshot_agent(*w.state, "p9", "a0").error(), "project not found");
}

TEST(SpawnCwd, InPlaceCloneOrWhyNot) {
  testing_support::TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  workspace::Agent in_place;
  // Both fields are set on purpose, to show that being in place wins over a clone path.
  in_place.in_place = true;
  in_place.clone_path = "/clones/ignored";
  EXPECT_EQ(gui::spawn_cwd_for(in_place, project).value(), project);

  workspace::Agent cloned;
  // This path need not exist, since a clone path is returned without a check.
  cloned.clone_path = "/on/a/host/clone";
  EXPECT_EQ(gui::spawn_cwd_for(cloned, project).value(), fs::path("/on/a/host/clone"));

  // Neither in place nor cloned, so the state of the project folder alone picks the error.
  const workspace::Agent waiting;
  EXPECT_EQ(gui::spawn_cwd_for(waiting, project).error(), "cloneNotReady");
  fs::remove_all(project);
  EXPECT_EQ(gui::spawn_cwd_for(waiting, project).error(), "projectFolderMissing");
  // The path exists again but is a file, so only the directory check can produce this error. The
  // temporary stream closes at the end of the statement, before the next call looks.
  std::ofstream(project) << "a file now\n";
  EXPECT_EQ(gui::spawn_cwd_for(waiting, project).error(), "projectFolderMissing");
}

}  // namespace snapshot_test
