#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tmux {
namespace {

TEST(SessionAttached, ExactNameWithAClient) {
  const std::vector<SessionState> sessions = {
      {"agent-a1", false}, {"agent-a2", true}, {"agent-a3", false}, {"agent-a3", true}, {"Agent-A4", true}};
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

}  // namespace
}  // namespace tmux
