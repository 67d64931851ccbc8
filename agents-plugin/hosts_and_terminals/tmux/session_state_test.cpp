/*
 * Checks the pure parsing and lookup helpers on literal text, so no tmux server is needed. Listing
 * text goes through parse_session_states and the records that come back are compared whole;
 * session_attached gets hand-built records instead. The tables lean on near misses, such as a
 * wrong case, a prefix or a malformed number.
 */
#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tmux {
namespace {

TEST(SessionAttached, ExactNameWithAClient) {
  const std::vector<SessionState> sessions = {
      {.name = "agent-a1", .attached = false}, {.name = "agent-a2", .attached = true},
      {.name = "agent-a3", .attached = false}, {.name = "agent-a3", .attached = true},
      {.name = "Agent-A4", .attached = true}};
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"agent-a2", true},
      {"agent-a1", false},  // listed, no client
      {"agent-a3", true},   // a later state of the same name has one
      {"agent-a4", false},  // names are case-sensitive
      {"agent-a", false},   // no prefix match
      {"", false},
      {"agent-a9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(session_attached(sessions, c.name), c.want) << c.name;
  EXPECT_FALSE(session_attached({}, "agent-a2"));
}

// Window lines as tmux prints them: seven fields at single blanks, an unset
// option an empty field.
TEST(ParseSessionStates, WindowsMergeIntoTheirSession) {
  // The three vantory-b2 lines show the merge: activities 10, 20 and 15 give 20; the empty first
  // state lets "done" in, and "later" then comes too late; the attached flag comes from the third
  // line alone, with its 2 clients.
  const std::string listing =
      "vantory-a1 busy  42 1  \n"
      "other-x busy 1 5 1 1 id\n"                   // not ours
      "vantory-b2  1 10 0 1 \r\n"                   // first window of b2
      "vantory-b2 done  20 0  sess-9\n"             // its second window
      "vantory-c3 attention 0 soon x 1\n"           // activity and clients unreadable
      "vantory-b2 later 0 15 2 0 sess-other extra\n"  // later window: kept values stay
      "vantory-d4\n"                                 // missing fields count as empty
      "\xff\n";
  const std::vector<SessionState> want = {
      {.name = "vantory-a1", .state = "busy", .bg_running = false, .activity = 42, .attached = true},
      {.name = "vantory-b2",
       .state = "done",
       .bg_running = true,
       .activity = 20,
       .attached = true,
       .monitor = true,
       .session_id = "sess-9"},
      {.name = "vantory-c3", .state = "attention", .activity = std::nullopt, .attached = false, .monitor = true},
      {.name = "vantory-d4"},
  };
  EXPECT_EQ(parse_session_states(listing), want);
  EXPECT_TRUE(parse_session_states("").empty());
}

TEST(ParseSessionStates, SignedActivityAndAttachedCounts) {
  struct Case {
    const char* activity;
    std::optional<std::int64_t> want;
  };
  // At most one sign is accepted, and a number too large for 64 bits gives no value instead of a
  // clamped one.
  const Case cases[] = {{"+7", 7}, {"-3", -3}, {"+-3", std::nullopt}, {"99999999999999999999", std::nullopt},
                        {"", std::nullopt}, {"4x", std::nullopt}};
  for (const Case& c : cases) {
    // The double blank is an empty state field. An empty activity likewise leaves its two blanks
    // standing, so the fields after it do not shift.
    const auto rows = parse_session_states(std::string("vantory-a ") + " 0 " + c.activity + " -1 0 ");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].activity, c.want) << c.activity;
    EXPECT_FALSE(rows[0].attached) << "-1 clients is none";
  }
}

TEST(OptionValue, FirstExactLine) {
  // The first line only starts with the option asked for, so it must be passed over. Of the two
  // exact lines the earlier wins: "busy", not "done".
  const std::string_view shown =
      "@vantory_claude_state_old x\n@vantory_claude_state  busy \n@vantory_claude_state done\n"
      "@vantory_claude_bg \"1\"\n@vantory_flag\n";
  EXPECT_EQ(option_value(shown, "@vantory_claude_state"), "busy");
  EXPECT_EQ(option_value(shown, "@vantory_claude_bg"), "\"1\"") << "quotes are kept";
  EXPECT_EQ(option_value(shown, "@vantory_flag"), "");
  EXPECT_EQ(option_value(shown, "@vantory_claude"), "");
}

}  // namespace
}  // namespace tmux
