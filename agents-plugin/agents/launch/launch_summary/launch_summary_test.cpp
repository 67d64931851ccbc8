/*
 * Checks how a launch summary is built from a spawn description and written as JSON, and when a
 * slot claim may be cleared. The summary tests compare fields and exact JSON text, so key order
 * and omitted keys are part of the contract. The claims test works on a local SlotClaims, with no
 * application state behind it.
 */
#include "agents-plugin/agents/launch/launch_summary/launch_summary.hpp"

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/slot_claims.hpp"

namespace launch_summary_test {

namespace {

using workspace::ClaudeEffort;
using workspace::ClaudeModel;

TEST(LaunchSummary, BuiltFromTheSpawn) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  // CLAUDE_CONFIG_DIR wins over CODEX_HOME, so the first row yields "/a". A variable set to the
  // empty string still counts as set, and names match by case, which leaves the last row without a
  // value.
  const Row rows[] = {
      {"both set", {{"CODEX_HOME", "/c"}, {"CLAUDE_CONFIG_DIR", "/a"}}, "/a"},
      {"codex only", {{"CODEX_HOME", "/c"}, {"PATH", "/bin"}}, "/c"},
      {"empty value", {{"CLAUDE_CONFIG_DIR", ""}}, ""},
      {"neither", {{"claude_config_dir", "/x"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    gui::SpawnDescription spawn{"/work/p", row.env, std::nullopt, false};
    EXPECT_EQ(gui::launch_summary(spawn, std::nullopt, std::nullopt, false).bare_config_dir, row.want) << row.what;
  }

  // The byte 0xff can't occur in UTF-8, so the summary's cwd carries U+FFFD (ef bf bd) in its
  // place.
  gui::SpawnDescription spawn{"/w/\xff", {}, "sess-1", true};
  const gui::LaunchSummary s = gui::launch_summary(spawn, ClaudeModel::Sonnet, ClaudeEffort::High, true);
  EXPECT_EQ(s.cwd, "/w/\xef\xbf\xbd");
  EXPECT_TRUE(s.resuming);
  EXPECT_TRUE(s.bare);
  EXPECT_TRUE(s.settling);
  EXPECT_FALSE(s.held_by_peer);
  EXPECT_EQ(s.peer_title, std::nullopt);
  EXPECT_EQ(s.model, ClaudeModel::Sonnet);
  EXPECT_EQ(s.effort, ClaudeEffort::High);

  // An effort without a model is no effort.
  EXPECT_EQ(gui::launch_summary(spawn, std::nullopt, ClaudeEffort::High, false).effort, std::nullopt);
}

TEST(LaunchSummary, JsonForm) {
  gui::LaunchSummary s;
  s.cwd = "/p";
  // Unset bareConfigDir, model and effort are left out altogether, while an unset peerTitle is
  // written as null.
  EXPECT_EQ(s.to_json(), R"({"cwd":"/p","resuming":false,"bare":false,"heldByPeer":false,"settling":false,"peerTitle":null})");

  s.resuming = true;
  s.bare = true;
  s.bare_config_dir = "/h/.bare";
  s.model = ClaudeModel::Unknown;
  s.effort = ClaudeEffort::XHigh;
  s.settling = true;
  s.held_by_peer = true;
  s.peer_title = "Vantory Nightly";
  EXPECT_EQ(s.to_json(),
            R"({"cwd":"/p","resuming":true,"bare":true,"bareConfigDir":"/h/.bare","model":"unknown","effort":"xhigh",)"
            R"("heldByPeer":true,"settling":true,"peerTitle":"Vantory Nightly"})");

  s.model = ClaudeModel::Fable;
  s.effort = ClaudeEffort::Unknown;
  // 0xc3 opens a two-byte UTF-8 sequence that never ends, so it too must come out as U+FFFD.
  s.bare_config_dir = "\xc3";
  const std::string text = s.to_json();
  EXPECT_NE(text.find("\"bareConfigDir\":\"\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("model":"fable","effort":"unknown")"), std::string::npos) << text;
}

TEST(SlotClaims, ClearOnlyTheMatchingClaim) {
  gui::SlotClaims claims;
  claims.put("a", {"p", 3});
  // Three near misses against the claim {"p", 3} in slot "a": each call differs in one argument,
  // first the number, then the "p" part, then the slot.
  gui::clear_slot_claim(claims, "p", "a", 4);
  gui::clear_slot_claim(claims, "q", "a", 3);
  gui::clear_slot_claim(claims, "p", "b", 3);
  EXPECT_EQ(claims.get("a"), (gui::SlotClaim{"p", 3}));
  gui::clear_slot_claim(claims, "p", "a", 3);
  EXPECT_EQ(claims.get("a"), std::nullopt);
}

}  // namespace

}  // namespace launch_summary_test
