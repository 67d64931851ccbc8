/*
 * Runs real sign-ins against a fake Claude login program, locally and over a loopback ssh server,
 * and checks what the start, the typed codes and the status probe make of them. Environment
 * variables select how the fake behaves: a delay, a missing address, a failing or hanging
 * sign-out. No watcher runs here, so the tests read the output, wait for the program and remove
 * sessions themselves. The last test starts no program and only looks up where an agent's sign-in
 * belongs.
 */
#include "agents-plugin/providers/claude/claude_login/start.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/claude/claude_login/fake_home.hpp"
#include "agents-plugin/providers/claude/claude_login/status.hpp"
#include "agents-plugin/providers/muse/muse_login/park.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"

namespace start_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::EnvGuard;

// Holds code=true and a state, so this address pasted back would not be taken for a callback:
// code_to_send accepts no code "true".
const std::string kUrl =
    "https://claude.ai/oauth/authorize?code=true&client_id=fake-client&response_type=code&state=fake-state";

claude_login::LoginTarget here() { return claude_login::LoginTarget{claude_login::LoginTarget::Local{}}; }

// Everything the output gives until `needle` shows (or the output ends).
std::string read_until(claude_login::LoginOutput& output, std::string_view needle) {
  // Starts empty on each call: whatever arrived behind the needle in the last read is in this
  // result and will not be seen by the next call.
  std::string text;
  char buffer[4096];
  // Searches the whole text after each read, so a needle split over two reads is still found. A
  // silent program that keeps running blocks this without a time limit; on an error or the end of
  // output the caller gets the text so far and its own check fails.
  while (text.find(needle) == std::string::npos) {
    auto n = output.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// Each test gets a new fixture and so an empty map. Members are destroyed in reverse order, so
// map_ drops its sessions before the fake home goes away.
class ClaudeLoginStart : public ::testing::Test {
 protected:
  claude_login_test::FakeClaudeHome fake_;
  claude_login::SessionMap map_{"claude", "Claude"};
};

// The address comes after a delay and in an OSC 8 link; the output replays
// what was read while it was sought; codes typed reach the program, a wrong
// one is answered "Invalid code.", the right one signs in.
TEST_F(ClaudeLoginStart, ParksWithTheAddressAndTheOutput) {
  EnvGuard delay(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_DELAY_MS", "300");
  EnvGuard osc8(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_OSC8", "1");
  auto started = claude_login::start_parked(map_, "a1", claude_login::login_command(here()));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->url, kUrl);
  EXPECT_TRUE(claude_login::is_current_in(map_, "a1", started->generation));
  ASSERT_TRUE(started->output.has_value());
  const std::string first = read_until(*started->output, "Paste code here");
  EXPECT_NE(first.find("Opening browser"), std::string::npos) << first;  // replayed
  // The state before any code, so that the same probe turning true below can only come from the
  // accepted code.
  EXPECT_FALSE(claude_login::is_logged_in(here()));

  // Success means only that the text was typed; the verdict on the code has to be read from the
  // program's output. The session stays parked, so a second code can follow.
  ASSERT_TRUE(claude_login::submit_in(map_, "a1", "wrong").has_value());
  EXPECT_NE(read_until(*started->output, "Invalid code.").find("Invalid code."), std::string::npos);
  // Typed as "good#fake-state", with the same state as in kUrl.
  ASSERT_TRUE(claude_login::submit_in(map_, "a1", "https://x.example/cb?code=good&state=fake-state").has_value());
  EXPECT_EQ(started->child.wait()->code(), 0);
  EXPECT_TRUE(fs::exists(fake_.credentials()));
  EXPECT_TRUE(claude_login::is_logged_in(here()));
  // The ended program is still parked until this call; true also shows that its generation was the
  // current one.
  EXPECT_TRUE(claude_login::settle_in(map_, "a1", started->generation));
}

// No address within the wait, or a program that ends without one: the
// start fails with the provider's text, the program is reaped, nothing is
// parked.
TEST_F(ClaudeLoginStart, NoAddressFailsAndParksNothing) {
  {
    EnvGuard hang(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_NO_URL", "hang");
    const auto started_at = std::chrono::steady_clock::now();
    // A wait of 500ms replaces the default of 20 seconds; the bound of 5 seconds below leaves time
    // for the kill and the reaping, yet would catch a start that ignored the shorter wait.
    auto started = claude_login::start_parked(map_, "a1", claude_login::login_command(here()), 500ms);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "could not start the Claude sign-in");
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s);
  }
  {
    EnvGuard exit(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_NO_URL", "exit");
    claude_login::SessionMap muse("muse", "Muse");
    // The same fake Claude program with a Muse map: the name in the error follows the map's
    // display, not the program that ran.
    auto started = muse_login::start_and_park(muse, "provider:muse", claude_login::login_command(here()), 20, 0);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "could not start the Muse sign-in");
  }
  EXPECT_TRUE(map_.sessions.empty());
  // Polled, so a child that needs a moment to disappear does not fail the test.
  EXPECT_TRUE(testing_support::eventually([] { return testing_support::own_children().empty(); }));

  // Fails when the program is started, before any output is sought, so the error carries the cause
  // instead of the provider's text. Only the prefix is compared, as the wording of the cause is
  // not fixed here.
  auto missing = claude_login::start_parked(map_, "a1", spawn_gate::command("/nonexistent/login"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("start login: ")) << missing.error();
}

// A second start of the key kills the first program.
TEST_F(ClaudeLoginStart, SecondStartReplacesTheFirst) {
  auto first = claude_login::start_parked(map_, "a1", claude_login::login_command(here()));
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = claude_login::start_parked(map_, "a1", claude_login::login_command(here()));
  ASSERT_TRUE(second.has_value()) << second.error();
  // SIGKILL tells the kill made by parking the second session from a program that ended by itself.
  EXPECT_EQ(first->child.wait()->signal(), SIGKILL);
  EXPECT_FALSE(claude_login::is_current_in(map_, "a1", first->generation));
  EXPECT_TRUE(claude_login::is_current_in(map_, "a1", second->generation));
  EXPECT_TRUE(claude_login::cancel_in(map_, "a1"));
  EXPECT_TRUE(second->child.wait()->signal().has_value());
}

// The status probe with a configuration directory of its own, and the
// sign-out's outcomes.
TEST_F(ClaudeLoginStart, StatusAndSignOut) {
  const fs::path bare = fake_.home() / "bare-claude";
  fs::create_directories(bare);
  std::ofstream(bare / ".credentials.json") << "{}";
  // A directory given to Local makes the target a bare one with its own credentials file. Signing
  // in there must not make the default target count as signed in, which the next checks show.
  const claude_login::LoginTarget bare_target{claude_login::LoginTarget::Local{bare.string()}};
  EXPECT_TRUE(claude_login::is_logged_in(bare_target));
  EXPECT_FALSE(claude_login::is_logged_in(here()));
  EXPECT_TRUE(bare_target.bare());

  // Written only now, after the default target was seen signed out; the sign-out then has a file
  // to remove.
  fs::create_directories(fake_.credentials().parent_path());
  std::ofstream(fake_.credentials()) << "{}";
  EXPECT_TRUE(claude_login::is_logged_in(here()));
  EXPECT_TRUE(claude_login::sign_out_local_default().has_value());
  EXPECT_FALSE(fs::exists(fake_.credentials()));
  EXPECT_FALSE(claude_login::is_logged_in(here()));
  {
    EnvGuard code(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGOUT_EXIT", "3");
    // The exit status 3 of the fake sign-out comes back as "code=3".
    EXPECT_EQ(claude_login::sign_out_local_default().error(), "code=3");
  }
  {
    EnvGuard hang(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGOUT_HANG", "1");
    // Here the limit of 300ms ends the call, and the error names the timeout instead of an exit
    // code.
    EXPECT_EQ(claude_login::sign_out_local_default(300ms).error(), "reason=timed-out");
  }
}

// On a loopback host: the login runs over an interactive ssh session, the
// code typed there signs the host in, and the host's probe sees it.
TEST(ClaudeLoginHost, SignsInOnTheHost) {
  remote_test::LoopbackSshd sshd;
  // Without a usable ssh server on this machine the test is skipped, not failed.
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir bin{"fake-claude-host-bin"};
  claude_login_test::put_fake_claude(sshd.home(), bin.path());
  const claude_login::LoginTarget target{sshd.transport()};
  EXPECT_TRUE(target.remote());
  EXPECT_FALSE(claude_login::is_logged_in(target));

  claude_login::SessionMap map("claude", "Claude");
  auto started = claude_login::start_parked(map, "a1", claude_login::login_command(target));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->url, kUrl);
  // Already in the "code#state" form, so it is typed unchanged.
  ASSERT_TRUE(claude_login::submit_in(map, "a1", "good#fake-state").has_value());
  // Waits before looking for the file, which the login has to write first. The exit code is not
  // compared; the credentials file and the probe on the host are the proof.
  EXPECT_TRUE(started->child.wait().has_value());
  EXPECT_TRUE(fs::exists(sshd.home() / ".claude" / ".credentials.json"));
  EXPECT_TRUE(claude_login::is_logged_in(target));
}

// An agent without a host is placed locally, with kind 0, or 1 when it is bare; one with a host id
// is placed remotely under that host's alias.
TEST(ClaudeLoginPlacement, FromTheWorkspace) {
  workspace::Workspace ws;
  workspace::Project project;
  project.id = "p1";
  workspace::Agent here_agent;
  here_agent.id = "a-here";
  workspace::Agent bare_agent;
  bare_agent.id = "a-bare";
  bare_agent.bare = true;
  workspace::Agent remote_agent;
  remote_agent.id = "a-remote";
  remote_agent.host_id = "h1";
  workspace::Agent lost_agent;
  lost_agent.id = "a-lost";
  // No host with this id is added to the workspace, so the agent is found but its host is not.
  lost_agent.host_id = "h-gone";
  // The agents are copied here and the project is copied again by push_back, so fields set on
  // these variables later would not reach the workspace.
  project.agents = {here_agent, bare_agent, remote_agent, lost_agent};
  ws.projects.push_back(project);
  workspace::Host host;
  host.id = "h1";
  host.alias = "box";
  ws.hosts.push_back(host);

  EXPECT_EQ(std::get<claude_login::Placement::Local>(claude_login::placement_of(ws, "p1", "a-here")->where).kind, 0);
  EXPECT_EQ(std::get<claude_login::Placement::Local>(claude_login::placement_of(ws, "p1", "a-bare")->where).kind, 1);
  EXPECT_EQ(std::get<claude_login::Placement::Remote>(claude_login::placement_of(ws, "p1", "a-remote")->where).alias,
            "box");
  EXPECT_EQ(claude_login::placement_of(ws, "p1", "a-lost").error(), "host not found for remote agent");
  EXPECT_EQ(claude_login::placement_of(ws, "p1", "nobody").error(), "agent not found");
  // The agent exists, but in p1: the lookup is bound to the project and gives the same error as
  // for an unknown agent.
  EXPECT_EQ(claude_login::placement_of(ws, "p2", "a-here").error(), "agent not found");
}

}  // namespace

}  // namespace start_test
