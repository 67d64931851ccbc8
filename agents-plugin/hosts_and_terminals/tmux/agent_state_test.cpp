/*
 * Tests how the Claude state kept in tmux window options is read, listed and cleared, and how a
 * host is polled for it. The local tests open a StateWorld first, set sessions and options through
 * it, and compare what the tmux functions then answer. The polling tests go over ssh to a loopback
 * sshd and skip themselves where it is unavailable, except the one for an unreachable host, which
 * needs none. Stopped freezes a server or a connection for the length of a scope, so where it is
 * declared decides when the frozen process runs on.
 */
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"

namespace agent_state_test {

namespace {

using tmux_test::StateWorld;
using tmux_test::Stopped;
using Clock = std::chrono::steady_clock;

// A line counts as loud unless it holds " DEBUG " with both spaces, so any other level makes the
// comparison with an empty list fail and shows the line itself.
std::vector<std::string> loud_lines(const testing_support::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& e : logs.lines())
    if (e.find(" DEBUG ") == std::string::npos) out.push_back(e);
  return out;
}

TEST(AgentState, NoServerReadsAsNothingQuietly) {
  StateWorld world;
  testing_support::LogCapture logs;
  const auto box = transport::Transport::local();
  // Comparing with a plain value demands success as well: an expected that holds an error equals
  // no value. This matters most for clear_state_if_busy below, where false means that nothing was
  // cleared and an error would mean something else.
  EXPECT_EQ(tmux::list_sessions_with_state(box), std::vector<tmux::SessionState>{});
  EXPECT_EQ(tmux::read_window_state(box, "vantory-a1"), tmux::WindowClaudeState{});
  EXPECT_EQ(tmux::clear_state_if_busy(box, "vantory-a1"), false);
  EXPECT_TRUE(tmux::clear_session_state(box, "vantory-a1"));
  EXPECT_EQ(loud_lines(logs), std::vector<std::string>{});
}

// The window options as the hooks script sets them, read back and cleared
// on the real server: a busy badge clears, background work or another state
// keeps it.
TEST(AgentState, BusyBadgeClearsUnlessBackgroundWorkHoldsIt) {
  StateWorld world;
  const auto box = transport::Transport::local();
  struct Case {
    const char* name;
    const char* state;
    const char* bg;
    bool cleared;
  };
  // The three rows differ in one thing at a time: busy alone clears, busy with the background
  // option stays, and a state other than busy stays although no background option is set.
  const Case cases[] = {
      {"vantory-busy", "busy", nullptr, true},
      {"vantory-busybg", "busy", "1", false},
      {"vantory-attn", "attention", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateWorld::session(c.name);
    StateWorld::option(c.name, "@vantory_claude_state", c.state);
    // Set in every row, so the first row also proves that the running flag alone does not hold a
    // busy badge; the separate @vantory_claude_bg option does.
    StateWorld::option(c.name, "@vantory_claude_bg_running", "1");
    if (c.bg) StateWorld::option(c.name, "@vantory_claude_bg", c.bg);
    const auto before = tmux::read_window_state(box, c.name);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->state, c.state) << "the window of =NAME: is read";
    EXPECT_TRUE(before->background_running);

    EXPECT_EQ(tmux::clear_state_if_busy(box, c.name), c.cleared);
    const auto after = tmux::read_window_state(box, c.name);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, c.cleared ? "" : c.state);
    // The raw options are read as well, since read_window_state is not asked here about
    // @vantory_claude_bg. For vantory-busybg the value must still be "1" after the refused clear;
    // the other two rows never had one.
    const auto shown = StateWorld::tmux({"show-options", "-w", "-t", std::string("=") + c.name + ":"});
    ASSERT_TRUE(shown);
    EXPECT_EQ(tmux::option_value(*shown, "@vantory_claude_bg"), c.bg && !c.cleared ? c.bg : "");
  }
  StateWorld::option("vantory-attn", "@vantory_claude_session_id", "abc-1");
  StateWorld::option("vantory-attn", "@vantory_claude_monitor", "1");
  const auto listed = tmux::list_sessions_with_state(box);
  ASSERT_TRUE(listed) << listed.error();
  // The three sessions made in the loop are still there, because clearing a badge removes options
  // and not the session.
  ASSERT_EQ(listed->size(), 3u);
  const auto& attn = *std::find_if(listed->begin(), listed->end(), [](auto& s) { return s.name == "vantory-attn"; });
  EXPECT_EQ(attn.state, "attention");
  EXPECT_TRUE(attn.bg_running);
  EXPECT_TRUE(attn.monitor);
  EXPECT_EQ(attn.session_id, "abc-1");
  EXPECT_TRUE(attn.activity.has_value());
  EXPECT_FALSE(attn.attached);

  // Taking error() needs both calls to fail. No session of this name exists, as the has-session
  // check below confirms, so the refusal rests on the name and not on what the server holds.
  for (const auto& refused : {tmux::clear_state_if_busy(box, "my-session").error(),
                              tmux::clear_session_state(box, "my-session").error()})
    EXPECT_EQ(refused, "refusing to clear state on non-vantory session \"my-session\"");
  EXPECT_EQ(StateWorld::tmux({"has-session", "-t", "=my-session"}), std::nullopt);
}

// A hung server fails the reads within their deadline instead of hanging
// their thread.
TEST(AgentState, AStoppedServerFailsTheReadsInTime) {
  StateWorld world;
  StateWorld::session("vantory-a1");
  const pid_t pid = StateWorld::server_pid();
  // To kill(2) a pid of 0 or below stands for a group of processes, and 1 is init, so the test
  // ends here before such a pid can be stopped.
  ASSERT_GT(pid, 1);
  const auto box = transport::Transport::local();
  Stopped stopped(pid);
  const std::chrono::milliseconds deadline{1500};
  // Room for starting and ending the tmux process on a loaded machine: with a 1500 ms deadline a
  // call has to be back within 3000 ms.
  const auto slack = std::chrono::milliseconds(1500);

  auto start = Clock::now();
  const auto listed = tmux::list_sessions_with_state(box, deadline);
  EXPECT_LT(Clock::now() - start, deadline + slack);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "invoke tmux list-windows: timed out");

  start = Clock::now();
  const auto read = tmux::read_window_state(box, "vantory-a1", deadline);
  EXPECT_LT(Clock::now() - start, deadline + slack);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invoke tmux show-options -w: timed out");
  // The error names show-options because the clear reads the state first and hands on the failure
  // of that read.
  const auto busy = tmux::clear_state_if_busy(box, "vantory-a1", deadline);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "invoke tmux show-options -w: timed out");
}

// One host is polled in three conditions in turn: without a tmux server, with one session, and
// with its server frozen. The order matters, as the new-session in the middle starts the very
// server that is stopped at the end.
TEST(PollHost, ListsAHostThenTimesOutWhenItsTmuxHangs) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const auto box = sshd.transport();
  {
    const auto [took, none] = tmux::poll_host(box);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->sessions.empty()) << "no server there: no sessions, no error";
  }
  const auto made = tmux::run_tmux(box, {"-L", "vantory", "new-session", "-d", "-s", "vantory-r1", "sleep 120"});
  ASSERT_TRUE(made && made->success());
  // In a tmux target "=" asks for the exact session name and the closing ":" picks that session's
  // current window, which is where the state option lives.
  const auto set = tmux::run_tmux(
      box, {"-L", "vantory", "set-option", "-w", "-t", "=vantory-r1:", "@vantory_claude_state", "done"});
  ASSERT_TRUE(set && set->success());
  const auto [took, polled] = tmux::poll_host(box);
  ASSERT_TRUE(polled) << polled.error();
  ASSERT_EQ(polled->sessions.size(), 1u);
  EXPECT_EQ(polled->sessions[0].name, "vantory-r1");
  EXPECT_EQ(polled->sessions[0].state, "done");
  EXPECT_FALSE(polled->master_degraded);

  const auto pid = sshd.tmux_server_pid();
  ASSERT_TRUE(pid);
  // Declared after the sshd fixture, so it is destroyed first and the tmux server runs again
  // before the fixture is torn down.
  Stopped stopped(*pid);
  const auto start = Clock::now();
  const auto [hung_took, hung] = tmux::poll_host(box);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "tmux list-windows timed out or failed to start");
  // The lower bound shows that the poll waited for the hung server and did not fail early for
  // another reason; the upper one shows that it gave up. The duration it reports itself must cover
  // the same wait.
  EXPECT_GE(waited, std::chrono::seconds(8));
  EXPECT_LT(waited, std::chrono::seconds(11));
  EXPECT_GE(hung_took, std::chrono::seconds(8));
}

// The pids of this process's children that run `name` (the loopback sshd's
// per-connection servers are its children).
std::set<pid_t> children_running(std::string_view name) {
  std::set<pid_t> out;
  for (const pid_t pid : testing_support::children_of(::getpid())) {
    std::string comm = testing_support::proc_text("/proc/" + std::to_string(pid) + "/comm");
    // The kernel ends comm with a newline, which would spoil the exact comparison. The test for
    // empty comes first because back() on an empty string is undefined, and a process may be gone
    // before its entry is read.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.insert(pid);
  }
  return out;
}

// ssh says "ControlSocket ... already exists, disabling multiplexing" both
// when something that is no master sits at the socket (every run then
// re-authenticates: degraded) and when a run started before another made the
// master and finished after: that master is sound and carries other work,
// and a poll that called it degraded had it reaped under them.
TEST(PollHost, OnlyAMasterLostForGoodIsDegraded) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const auto box = sshd.transport();
  const auto& ssh = std::get<transport::Transport::Ssh>(box.where);
  // Built from the alias and control path of `box`, so the master functions and the poll meet at
  // the same socket.
  const transport::HostConn conn{.id = "h1", .alias = ssh.alias, .control_path = ssh.control_path};

  std::filesystem::create_directories(ssh.control_path);  // no master, and in the way of one
  {
    const auto [took, polled] = tmux::poll_host(box);
    // A degraded master does not fail the poll: the sessions are still read, over a connection of
    // their own.
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_TRUE(polled->master_degraded);
  }
  std::filesystem::remove(ssh.control_path);

  // The poll's connection is held at its start (its mux attempt already
  // failed: no master yet) while the master is made, then let go.
  const std::set<pid_t> before = children_running("sshd");
  // Empty until the thread stores an answer, which keeps "no answer" apart from a poll that
  // returned an error.
  std::optional<std::expected<tmux::HostPoll, std::string>> raced;
  std::thread poll([&] { raced = tmux::poll_host(box).second; });
  pid_t held = -1;
  const bool connected = testing_support::eventually([&] {
    for (const pid_t pid : children_running("sshd")) {
      // A pid that was not there before the thread started belongs to the poll's own connection.
      if (!before.contains(pid)) held = pid;
    }
    return held > 0;
  }, std::chrono::seconds(10));
  transport::HostMasters masters;
  // No ASSERT may stand between the start of the thread and its join: it would return from the
  // test, and destroying a joinable std::thread ends the whole program. A missed connection is
  // therefore carried in `connected` and asserted after the join.
  if (connected) {
    // Freezes the connection for this block alone. It must run on before the join below, or the
    // poll could not finish normally.
    Stopped stopped(held);
    transport::ensure_host_master(masters, conn);
    EXPECT_TRUE(transport::master_answers(conn.alias, conn.control_path, std::chrono::seconds(5)));
  }
  poll.join();
  ASSERT_TRUE(connected) << "the poll's connection never reached the host";
  ASSERT_TRUE(raced && *raced) << (raced ? raced->error() : "no answer");
  EXPECT_FALSE((*raced)->master_degraded);
  // Asked again after the poll has ended: the master that was made meanwhile must have survived
  // it.
  EXPECT_TRUE(transport::master_answers(conn.alias, conn.control_path, std::chrono::seconds(5)));
  transport::reap_host_master(masters, conn);
}

TEST(PollHost, AnUnreachableHostIsAnError) {
  testing_support::OwnHome home;
  // The .invalid top-level domain is reserved and never resolves, and nothing is created at the
  // socket path, so ssh finds neither a host nor a master and exits with 255, its status for its
  // own errors.
  const auto box = transport::Transport::ssh("vantory-nohost.invalid", home.path() / "no-master.sock");
  const auto [took, polled] = tmux::poll_host(box);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "ssh transport failure reaching host (exit 255)");
}

}  // namespace

}  // namespace agent_state_test
