// Closed agents' terminal sessions end: the teardown drops their output
// subscriptions and registry entries and kills their tmux clients, which the
// exit waiters reap; the page's commands then find no session for them.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/page_commands/hosts/pty/test_world.hpp"

namespace pty_commands_test {
namespace {

// The pid of the one tmux client attached to the session.
pid_t client_pid(const std::string& session) {
  const auto out = World::tmux({"list-clients", "-t", "=" + session, "-F", "#{client_pid}"});
  if (!out) return -1;
  const auto rows = tmux::non_empty_lines(*out);
  return rows.size() == 1 ? static_cast<pid_t>(std::stol(rows[0])) : -1;
}

// Gone for good: no process and no zombie left under that pid.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(PtyTeardown, DroppedAgentsLoseSessionsSubscriptionsAndChildren) {
  World w;
  std::map<std::string, std::shared_ptr<pty::PtySession>> sessions;
  std::map<std::string, pid_t> clients;
  for (const std::string id : {"t1", "t2", "t3"}) {
    sessions[id] = w.agent(id, "echo up-" + id + "; exec sleep 300");
    ASSERT_TRUE(sessions[id]);
    ASSERT_TRUE(w.shows("pty:data:" + id, "up-" + id));
    EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":")" + id + R"("})"), "null");
    ASSERT_TRUE(eventually([&] { return client_pid("vantory-" + id) > 0; })) << id;
    clients[id] = client_pid("vantory-" + id);
  }

  pty_app::drop_active_if_owned_by_agents(*w.state, {});
  EXPECT_EQ(w.state->sessions.size(), 3u) << "an empty list drops nothing";

  // "none" never had a session; it is skipped.
  pty_app::drop_active_if_owned_by_agents(*w.state, {"t2", "none", "t1"});

  for (const std::string id : {"t1", "t2"}) {
    EXPECT_FALSE(w.state->sessions.contains(id)) << id;
    EXPECT_FALSE(w.state->pty_subscribers.contains(id)) << id;
    EXPECT_FALSE(sessions[id]->live->load()) << id;
    EXPECT_TRUE(eventually([&] { return !sessions[id]->running->load(); })) << id << "'s child ended";
    EXPECT_TRUE(eventually([&] { return gone(clients[id]); })) << id << "'s child reaped";
    EXPECT_EQ(w.call("resize_pty", R"({"agentId":")" + id + R"(","rows":40,"cols":120})"),
              "error: agent not attached");
  }
  EXPECT_FALSE(w.state->sessions.contains("none"));

  // Another agent's session is kept whole.
  ASSERT_TRUE(w.state->sessions.contains("t3"));
  EXPECT_EQ(w.state->sessions.at("t3"), sessions["t3"]);
  EXPECT_EQ(w.state->pty_subscribers.at("t3"), 1u);
  EXPECT_TRUE(sessions["t3"]->live->load());
  EXPECT_TRUE(sessions["t3"]->running->load());
  EXPECT_EQ(client_pid("vantory-t3"), clients["t3"]);
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"t3","rows":40,"cols":120})"), "null");
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"never","rows":40,"cols":120})"), "error: agent not attached");
  // Only the clients were killed: the tmux sessions themselves stay.
  EXPECT_TRUE(World::tmux({"has-session", "-t", "=vantory-t1"}));
}

}  // namespace
}  // namespace pty_commands_test
