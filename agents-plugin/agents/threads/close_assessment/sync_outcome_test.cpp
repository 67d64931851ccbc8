// The page's record of each sync outcome, and the project mark only a
// successful sync clears.
#include "agents-plugin/agents/threads/close_assessment/sync_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sync_outcome_test {

using agents::clone::SyncOutcome;
using agents::clone::SyncRescue;

// Compares the whole JSON text, so key order and the absence of unset keys are checked along with
// the values.
TEST(ProjectSyncOutcome, EachOutcomeAsThePageReceivesIt) {
  // Copied into each row that has a rescue, so those rows expect the same "rescued" object.
  const SyncRescue rescue{"/p/.rescue-1", {"a.txt", "b/c"}};
  struct Row {
    std::string name;
    SyncOutcome outcome;
    std::string json;
    // False just for the two synced rows; in every other row the mark has to survive.
    bool behind_after;  // the project starts behind origin
  };
  // Some outcomes come in two forms to show which keys depend on the data. "diverged without tips"
  // has a count of 0 and an empty list: the count is still written, while "divergedTips"
  // disappears. The message in "failed" and the path in "other worktree" do not reach the JSON, so
  // both rows expect the same empty record.
  const std::vector<Row> rows = {
      {"synced", {SyncOutcome::Synced{std::nullopt, "main"}},
       R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescueFailed":false})", false},
      {"synced after a rescue", {SyncOutcome::Synced{rescue, "main"}},
       R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescued":{"dir":"/p/.rescue-1","paths":["a.txt","b/c"]},"rescueFailed":false})",
       false},
      {"collision", {SyncOutcome::Collision{std::nullopt, {"x", "y/z"}}},
       R"({"ok":false,"colliding":["x","y/z"],"noOrigin":false,"rescueFailed":false})", true},
      {"collision with a rescue", {SyncOutcome::Collision{rescue, {"x"}}},
       R"({"ok":false,"colliding":["x"],"noOrigin":false,"rescued":{"dir":"/p/.rescue-1","paths":["a.txt","b/c"]},"rescueFailed":false})",
       true},
      {"diverged", {SyncOutcome::Diverged{2, {"abc", "def"}}},
       R"({"ok":false,"colliding":[],"noOrigin":false,"divergedCommits":2,"divergedTips":["abc","def"],"rescueFailed":false})",
       true},
      {"diverged without tips", {SyncOutcome::Diverged{0, {}}},
       R"({"ok":false,"colliding":[],"noOrigin":false,"divergedCommits":0,"rescueFailed":false})", true},
      {"no origin", {SyncOutcome::NoOrigin{}},
       R"({"ok":false,"colliding":[],"noOrigin":true,"rescueFailed":false})", true},
      {"rescue failed", {SyncOutcome::RescueFailed{rescue}},
       R"({"ok":false,"colliding":[],"noOrigin":false,"rescued":{"dir":"/p/.rescue-1","paths":["a.txt","b/c"]},"rescueFailed":true})",
       true},
      {"failed", {SyncOutcome::Failed{"project folder is not a git repository"}},
       R"({"ok":false,"colliding":[],"noOrigin":false,"rescueFailed":false})", true},
      {"other worktree", {SyncOutcome::OtherWorktree{"/elsewhere"}},
       R"({"ok":false,"colliding":[],"noOrigin":false,"rescueFailed":false})", true},
  };
  for (const Row& row : rows) {
    // The checks sit in a loop and share their line numbers, so the row's name is needed to tell
    // which outcome failed.
    SCOPED_TRACE(row.name);
    workspace::Project project;
    // Has to start as true, otherwise a cleared mark could not be told from an untouched one.
    project.base_behind_origin = true;
    std::string json;
    // The row is const and its outcome is copied into the parameter, so the moves inside leave the
    // table intact.
    close_assessment::apply_sync_outcome(project, row.outcome).to_json(json);
    EXPECT_EQ(json, row.json);
    EXPECT_EQ(project.base_behind_origin, row.behind_after);
  }
}

}  // namespace sync_outcome_test
