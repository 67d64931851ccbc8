// What each harness keeps of a stored permission mode across a restart.
#include <gtest/gtest.h>

#include "agents-plugin/providers/harnesses/harness/modes.hpp"

namespace modes_test {

namespace {

// Compares two rules for a stored mode: permission_surviving_restart gives a mode for any text,
// while mode_after_restart answers only for modes the harness lists.
TEST(HarnessModes, SurvivingRestart) {
  struct Row {
    workspace::AgentKind kind;
    const char* mode;
    // The mode expected back. A text the harness does not keep becomes "auto" for claude and the
    // unknown kind, "ask" for codex and "askMe" for muse.
    const char* kept;
  };
  const Row rows[] = {
      {workspace::AgentKind::claude, "auto", "auto"},
      {workspace::AgentKind::claude, "default", "default"},
      {workspace::AgentKind::claude, "acceptEdits", "acceptEdits"},
      {workspace::AgentKind::claude, "plan", "plan"},
      {workspace::AgentKind::claude, "bypassPermissions", "auto"},
      {workspace::AgentKind::claude, "", "auto"},
      {workspace::AgentKind::unknown, "bypassPermissions", "auto"},
      {workspace::AgentKind::codex, "autoReview", "autoReview"},
      {workspace::AgentKind::codex, "fullAccess", "fullAccess"},
      {workspace::AgentKind::codex, "autonomous", "autonomous"},
      {workspace::AgentKind::codex, "plan", "ask"},
      {workspace::AgentKind::codex, "", "ask"},
      {workspace::AgentKind::muse, "readOnly", "readOnly"},
      {workspace::AgentKind::muse, "unrestricted", "unrestricted"},
      {workspace::AgentKind::muse, "bypassPermissions", "askMe"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(harness::for_kind(row.kind).permission_surviving_restart(row.mode), row.kept)
        << workspace::spelling(row.kind) << " " << row.mode;
  }
  EXPECT_EQ(harness::claude::instance().permission_modes().size(), 4u);
  // claude keeps a stored "plan" in the table above although it does not list it; this is why
  // mode_after_restart gives none for it below.
  EXPECT_FALSE(harness::is_listed_mode(harness::claude::instance(), "plan"));
  EXPECT_TRUE(harness::is_listed_mode(harness::muse::instance(), "askMe"));
  // The store's decay rule: listed modes only.
  EXPECT_EQ(harness::mode_after_restart(workspace::AgentKind::claude, "bypassPermissions"), "auto");
  EXPECT_EQ(harness::mode_after_restart(workspace::AgentKind::claude, "acceptEdits"), "acceptEdits");
  EXPECT_EQ(harness::mode_after_restart(workspace::AgentKind::claude, "plan"), std::nullopt);
  // The same text gives "ask" through the harness itself, as in the table above.
  EXPECT_EQ(harness::mode_after_restart(workspace::AgentKind::codex, "plan"), std::nullopt);
}

}  // namespace

}  // namespace modes_test
