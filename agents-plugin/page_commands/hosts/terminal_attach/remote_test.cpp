// The attach commands of agents on the loopback SSH host: the probe's four
// answers through the dispatcher, and an attach over the remote re-attach
// fast path with its port block forwarded (in a network namespace of its
// own, the ports being fixed).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/attach_test_support.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/commands.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace terminal_attach_remote_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host_links_test::hl_host;
using testing_support::eventually;

struct TrWorld {
  testing_support::TempDir dir{"vantory-attach-remote"};
  // Put first on PATH before the loopback host's ssh wrapper, which a PATH
  // from a login shell would drop.
  testing_support::PathGuard path{
      testing_support::path_with_first(terminal_attach_testing::claude_bin(dir.path(), "exec sleep 300\n").string())};
  host_links_test::HlWorld hl{{}, {}};
  remote_test::LoopbackSshd sshd;
  std::string base = (sshd.home() / ".vantory").string();

  TrWorld() {
    hl.app.manage(hl.state);
    hl.state->tmux_conf_reload.started = true;
    terminal_attach::AttachOptions options;
    options.release_wait = 200ms;
    terminal_attach::set_attach_options(options);
  }
  ~TrWorld() { terminal_attach::set_attach_options({}); }

  void save(std::vector<workspace::Agent> agents, std::vector<workspace::Host> hosts) {
    auto guard = store::lock_for_write(hl.state->store(), *hl.state);
    ASSERT_TRUE(guard);
    guard->workspace().projects = {host_links_test::hl_project("p1", std::move(agents))};
    guard->workspace().hosts = std::move(hosts);
    ASSERT_TRUE(store::save(*guard));
  }
  void remote_session(const std::string& name) {
    auto made = sshd.transport("box").run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", name, "sleep 600"});
    ASSERT_TRUE(made && made->status.success());
  }
  std::string probe(const std::string& agent) {
    return terminal_attach_testing::dispatch_call(hl.app, "agent_probe_session", R"({"agentId":")" + agent + "\"}");
  }
};

workspace::Agent tr_agent(std::string id, std::uint32_t slot, std::string host) {
  workspace::Agent a = host_links_test::hl_agent(id, slot, std::move(host));
  a.clone_path = "/srv/clones/" + id;
  return a;
}

// Alive (and a dead local client evicted), gone, unreachable, and
// "reconnecting" while another probe of the agent runs.
TEST(TerminalProbe, AliveGoneUnreachableAndReconnecting) {
  TrWorld w;
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  w.save({tr_agent("r1", 2, "h1"), tr_agent("r2", 3, "h1"), tr_agent("r3", 4, "h2")},
         {hl_host("h1", "box", w.base), hl_host("h2", "nohost.invalid", w.base)});
  w.remote_session("vantory-p1-r1");

  // A registered client of r1 that has ended.
  auto dead = std::make_shared<pty::PtySession>();
  dead->session = "vantory-p1-r1";
  dead->live = std::make_shared<std::atomic<bool>>(true);
  dead->running = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(w.hl.state->sessions_mutex);
    w.hl.state->sessions["r1"] = dead;
  }
  testing_support::LogCapture log;
  EXPECT_EQ(w.probe("r1"), "\"alive\"");
  EXPECT_EQ(log.matching("INFO agent_probe_session agent=r1 outcome=Alive").size(), 1u);
  EXPECT_EQ(log.matching("INFO agent_probe_session agent=r1 evicted stale session for reconnect").size(), 1u);
  EXPECT_FALSE(dead->live->load());
  {
    std::lock_guard lock(w.hl.state->sessions_mutex);
    EXPECT_FALSE(w.hl.state->sessions.contains("r1"));
  }
  EXPECT_EQ(w.probe("r2"), "\"gone\"");
  EXPECT_EQ(w.probe("r3"), "\"unreachable\"");
  EXPECT_EQ(log.matching("INFO agent_probe_session agent=r3 outcome=Unreachable").size(), 1u);

  {
    std::lock_guard lock(w.hl.state->reattach_flights.mutex);
    w.hl.state->reattach_flights.agents.insert("r2");
  }
  EXPECT_EQ(w.probe("r2"), "\"reconnecting\"");
  EXPECT_EQ(log.matching("agent=r2 outcome=").size(), 1u) << "the second probe never reached the host";
  {
    std::lock_guard lock(w.hl.state->reattach_flights.mutex);
    EXPECT_EQ(w.hl.state->reattach_flights.agents, std::set<std::string>{"r2"}) << "only its own flight goes";
  }
}

// A live remote session: the attach takes the fast path (no preparation),
// forwards the agent's block of ports, attaches over SSH and registers the
// session; the page gets its output; a second attach re-attaches.
TEST(TerminalRemoteAttach, ALiveSessionAttachesOverTheFastPathWithItsPortsForwarded) {
  const auto refused = testing_support::in_own_netns([] {
    TrWorld w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    w.save({tr_agent("r1", 2, "h1")}, {hl_host("h1", "box", w.base)});
    w.remote_session("vantory-p1-r1");
    testing_support::LogCapture log;
    const terminal_attach::AttachOptions quick{.release_wait = 200ms};
    const auto attached = terminal_attach::agent_attach(w.hl.state, "r1", 30, 100, quick);
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ(log.matching("INFO remote_reattach_fast_path agent=r1 session=vantory-p1-r1 (alive; skipping seed)").size(),
              1u);
    EXPECT_EQ(log.matching("INFO agent_attach.transport agent_id=r1 transport=ssh").size(), 1u)
        << "no mosh-server known on the host";
    const auto listening = remote_test::loopback_listeners();
    EXPECT_TRUE(listening.contains(3200) && listening.contains(3299)) << "the block of slot 2";
    {
      std::lock_guard lock(w.hl.state->sessions_mutex);
      EXPECT_TRUE(w.hl.state->sessions.contains("r1"));
    }
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : w.hl.app.emitted())
        if (e.event == "pty:data:r1") return true;
      return false;
    }, 15s));
    EXPECT_EQ(log.matching("INFO spawn agent=r1 mode=isolated").size(), 1u);
    EXPECT_TRUE(terminal_attach::agent_attach(w.hl.state, "r1", 40, 120, quick));
    EXPECT_EQ(log.matching("INFO agent_attach reattach agent=r1 rows=40 cols=120").size(), 1u);
    EXPECT_EQ(log.matching("INFO pty.spawn ").size(), 1u);

    // Its client ended: the next attach evicts it and spawns afresh.
    std::shared_ptr<pty::PtySession> first;
    {
      std::lock_guard lock(w.hl.state->sessions_mutex);
      first = *w.hl.state->sessions["r1"];
    }
    first->running->store(false);
    EXPECT_TRUE(terminal_attach::agent_attach(w.hl.state, "r1", 30, 100, quick));
    EXPECT_EQ(log.matching("INFO agent_attach agent=r1 evicted stale dead remote session; reattaching fresh").size(),
              1u);
    EXPECT_EQ(log.matching("INFO pty.spawn ").size(), 2u);
    EXPECT_FALSE(first->live->load());
    std::shared_ptr<pty::PtySession> session;
    {
      std::lock_guard lock(w.hl.state->sessions_mutex);
      session = spawn_timeline::take_session(w.hl.state->sessions, "r1");
    }
    if (session) session->retire();
  });
  if (refused) GTEST_SKIP() << *refused;
}

// A mosh attach whose UDP never gets through (the host's mosh-server names
// a port where nothing listens): the client shows nothing and, once ended,
// prints its UDP marker and exits unsuccessfully; the watchdog evicts the
// session, tells the page once (no exit event), marks the host
// mosh-unreachable; the next attach goes over SSH.
TEST(TerminalRemoteAttach, AMoshAttachWithoutUdpFallsBackToSsh) {
  const auto refused = testing_support::in_own_netns([] {
    TrWorld w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    testing_support::EnvGuard force{testing_support::EnvGuard::Unprefixed{}, "VANTORY_FORCE_MOSH", "1"};
    const fs::path server = w.sshd.home() / "fake-mosh-server";
    testing_support::spill_executable(server, "#!/bin/sh\necho; echo 'MOSH CONNECT 60999 AAAAAAAAAAAAAAAAAAAAAA'\n");
    workspace::Host host = hl_host("h1", "box", w.base);
    host.remote_mosh_server_path = server.string();
    host.mosh_reachable = true;
    w.save({tr_agent("r1", 2, "h1")}, {host});
    w.remote_session("vantory-p1-r1");
    testing_support::LogCapture log;
    const terminal_attach::AttachOptions quick{.release_wait = 200ms};
    const auto attached = terminal_attach::agent_attach(w.hl.state, "r1", 30, 100, quick);
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ(log.matching("INFO agent_attach.transport agent_id=r1 transport=mosh").size(), 1u);
    std::shared_ptr<pty::PtySession> session;
    {
      std::lock_guard lock(w.hl.state->sessions_mutex);
      session = *w.hl.state->sessions["r1"];
    }
    ASSERT_TRUE(session->pid);
    // A client that never hears from its server waits for good; ended, it
    // prints the marker.
    std::this_thread::sleep_for(1500ms);
    if (session->running->load()) ::kill(static_cast<pid_t>(*session->pid), SIGHUP);
    const auto fallbacks = [&] {
      std::size_t n = 0;
      for (const auto& e : w.hl.app.emitted()) n += e.event == "pty:mosh-fallback:r1" ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return fallbacks() == 1; }, 20s));
    ASSERT_TRUE(eventually([&] { return !session->running->load(); }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fallbacks(), 1u);
    for (const auto& e : w.hl.app.emitted()) EXPECT_NE(e.event, "pty:exit:r1");
    // The marker, or the client's end when the waiter sees it first: one fallback.
    const auto fired = log.matching("INFO mosh.watchdog fallback reason=");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_TRUE(fired[0].ends_with("reason=udp-giveup") || fired[0].ends_with("reason=early-exit")) << fired[0];
    EXPECT_EQ(w.hl.host("h1")->mosh_reachable, false);
    {
      std::lock_guard lock(w.hl.state->sessions_mutex);
      EXPECT_FALSE(w.hl.state->sessions.contains("r1"));
    }

    // The page attaches again: over SSH now.
    const auto again = terminal_attach::agent_attach(w.hl.state, "r1", 30, 100, quick);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(log.matching("INFO agent_attach.transport agent_id=r1 transport=ssh reason=watchdog-tripped").size(), 1u);
    std::shared_ptr<pty::PtySession> over_ssh;
    {
      std::lock_guard lock(w.hl.state->sessions_mutex);
      over_ssh = spawn_timeline::take_session(w.hl.state->sessions, "r1");
    }
    ASSERT_TRUE(over_ssh);
    EXPECT_FALSE(over_ssh->pid) << "no mosh client";
    over_ssh->retire();
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace terminal_attach_remote_test
