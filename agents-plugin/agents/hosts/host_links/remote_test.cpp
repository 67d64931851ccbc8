// The host links against the loopback host: a port block forwarded once and
// closed (seen with `ss -ltn` in a network namespace of the test's own), a
// degraded master's reap that forwards every agent again and spares a master
// another instance rides on, the engine client
// of a host shared by its callers and running the real corrald there, the
// re-attach fast path with its hooks refresh.
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/hosts/host_links/reattach.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/hosts_and_terminals/transport/forwards.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace host_links_test {

namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using testing_support::LogCapture;
using transport::HostConn;
using transport::Transport;

// The ports of an agent's block, cut off at the highest valid port: 3100 gives 3100 to 3199, while
// 65535 gives that one port. Counting in `unsigned` lets the loop pass 65535 without wrapping
// round to 0.
std::set<unsigned> rt_block(unsigned base) {
  std::set<unsigned> out;
  for (unsigned p = base; p < base + 100 && p <= 65535; ++p) out.insert(p);
  return out;
}

// With `all` true every port must be listening, with false none may be, so a block half open fails
// both ways. One snapshot of the listeners serves all the ports.
bool rt_listening(const std::set<unsigned>& ports, bool all) {
  const std::set<unsigned> now = remote_test::loopback_listeners();
  for (const unsigned p : ports) {
    if (now.contains(p) != all) return false;
  }
  return true;
}

// The transport must hold the ssh alternative, or `std::get` throws. The id is free to choose,
// which lets a test present the same socket as another host's.
HostConn rt_conn(const Transport& box, std::string id = "h1") {
  const auto& ssh = std::get<Transport::Ssh>(box.where);
  return HostConn{.id = std::move(id), .alias = ssh.alias, .control_path = ssh.control_path};
}

// Ends every process whose command line names `marker` (the remote
// engine started below the loopback host's home), and waits for them;
// answers how many there were.
std::size_t rt_end_processes_naming(const std::string& marker) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of `/proc` are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel separates the arguments with NUL bytes, so `marker` has to lie within a single
    // argument to be found.
    std::string cmdline = testing_support::slurp(entry.path() / "cmdline");
    // This process is left out, or a marker in the test's own command line would make it kill
    // itself.
    if (cmdline.find(marker) != std::string::npos && std::stoi(name) != ::getpid()) pids.push_back(std::stoi(name));
  }
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) {
    // Signal 0 only asks whether the pid exists. A zombie still has its pid until its parent waits
    // for it, so it has to count as ended too.
    testing_support::eventually([pid] { return ::kill(pid, 0) != 0 || testing_support::is_zombie(pid); },
                                std::chrono::seconds(5));
  }
  return pids.size();
}

}  // namespace

TEST(PortForwards, OneBlockForwardedOnceClosedAndAFailureRetried) {
  // A network namespace of its own lets the test use fixed ports such as 3100 without meeting
  // listeners of the machine. A skip inside the lambda only leaves the lambda; the reason why no
  // namespace could be had comes back in `refused`.
  const auto refused = testing_support::in_own_netns([] {
    HlWorld w({hl_project("p1", {hl_agent("a1", 1, "h1")})}, {hl_host("h1", "box", "/b")});
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    const HostConn conn = rt_conn(sshd.transport("box"));
    // The master comes first: a forward is requested over its control socket, and fails when
    // nobody answers there, as the last part of this test shows.
    transport::ensure_host_master(w.state->masters, conn);
    LogCapture logs;

    host_links::ensure_agent_port_forward(w.state->masters, "a1", conn, 3100);
    EXPECT_TRUE(testing_support::eventually([] { return rt_listening(rt_block(3100), true); }));
    EXPECT_EQ(logs.matching("INFO agent_port_forward_opened agent=a1 host_id=h1 port_base=3100").size(), 1u);
    // A record, even for another host, stops a second forward.
    host_links::ensure_agent_port_forward(w.state->masters, "a1", rt_conn(sshd.transport("box"), "h2"), 3100);
    EXPECT_EQ(logs.matching("agent_port_forward_opened").size(), 1u);
    // The record still names the first host, so the call made for `h2` neither forwarded nor
    // relabelled anything.
    EXPECT_EQ(w.state->masters.forwards.at("a1"), "h1");

    host_links::close_agent_port_forward(w.state->masters, "a1", conn, 3100);
    EXPECT_TRUE(testing_support::eventually([] { return rt_listening(rt_block(3100), false); }));
    EXPECT_EQ(logs.matching("INFO agent_port_forward_closed agent=a1 host_id=h1 port_base=3100").size(), 1u);
    host_links::close_agent_port_forward(w.state->masters, "a1", conn, 3100);
    // The shorter text matches every event whose name starts this way, so a count of one means
    // that the second close logged no success and no failure either.
    EXPECT_EQ(logs.matching("agent_port_forward_close").size(), 1u) << "no record, no cancel";

    // No master at the socket: the open fails, leaves no record, and the
    // next attach tries again.
    HostConn lost = conn;
    // Only the socket path differs from `conn`; agent, host id and ports stay the same, so the
    // failure can come from nothing but the absent master.
    lost.control_path = sshd.scratch() / "no-master.sock";
    host_links::ensure_agent_port_forward(w.state->masters, "a1", lost, 3100);
    EXPECT_EQ(logs.matching("WARN agent_port_forward_open_failed agent=a1 host_id=h1 port_base=3100").size(), 1u);
    EXPECT_FALSE(w.state->masters.forwards.contains("a1"));
    host_links::ensure_agent_port_forward(w.state->masters, "a1", conn, 3100);
    EXPECT_TRUE(testing_support::eventually([] { return rt_listening(rt_block(3100), true); }));
    // The capture has run since the start of the test: one opening is from the first attach, the
    // second from this retry.
    EXPECT_EQ(logs.matching("agent_port_forward_opened").size(), 2u);
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(DegradedMaster, TheReapForwardsEveryAgentAgainOverAFreshMaster) {
  const auto refused = testing_support::in_own_netns([] {
    // Slot 1 has base 3100 and slot 2 has 3200, so slot 626 would come to 65600, which is past the
    // last port and is capped at 65535.
    workspace::Agent high = hl_agent("a9", 626, "h1");  // the capped base: one port
    HlWorld w({hl_project("p1", {hl_agent("a1", 1, "h1"), hl_agent("a2", 2, "h1"), hl_agent("slotless", {}, "h1"),
                                 high})},
              {hl_host("h1", "box", "/b")});
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    const HostConn conn = rt_conn(sshd.transport("box"));
    transport::ensure_host_master(w.state->masters, conn);
    // These bases have to agree with what the reap works out from the agents' slots, since the
    // same ports are expected to listen again afterwards.
    for (const auto& [agent, base] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"a1", 3100}, {"a2", 3200}, {"a9", 65535}}) {
      host_links::ensure_agent_port_forward(w.state->masters, agent, conn, base);
    }
    {
      std::lock_guard lock(w.state->masters.forwards_mutex);
      // These three are records only, with no forward behind them: `gone` is no agent of the
      // workspace, `slotless` has no slot to derive a port base from, and `other` belongs to a
      // different host.
      w.state->masters.forwards["gone"] = "h1";  // an agent removed since
      w.state->masters.forwards["slotless"] = "h1";
      w.state->masters.forwards["other"] = "h2";
    }
    std::set<unsigned> ports = rt_block(3100);
    ports.merge(rt_block(3200));
    ports.insert(65535);
    ASSERT_TRUE(testing_support::eventually([&] { return rt_listening(ports, true); }));

    // Capturing starts only after the set-up, so the master opened above is not counted with the
    // reap's own.
    LogCapture logs;
    host_links::reap_degraded_master(*w.state, conn);
    EXPECT_EQ(logs.matching("INFO host.master_reaped host_id=h1").size(), 1u);
    EXPECT_EQ(logs.matching("INFO host.master_opened host_id=h1").size(), 1u);
    // Five records name `h1`: `a1`, `a2`, `a9`, `gone` and `slotless`. The first three can be
    // forwarded again, which gives 3/5; `other` on `h2` is not in the total.
    EXPECT_EQ(logs.matching("INFO master_degraded host_id=h1 re-established port forwards agents=3/5").size(), 1u);
    EXPECT_TRUE(testing_support::eventually([&] { return rt_listening(ports, true); }));
    {
      std::lock_guard lock(w.state->masters.forwards_mutex);
      // Records that could not be forwarded again are dropped, so they don't block a later attach,
      // and the record of `h2` is left as it was.
      EXPECT_EQ(w.state->masters.forwards,
                (std::map<std::string, std::string, std::less<>>{
                    {"a1", "h1"}, {"a2", "h1"}, {"a9", "h1"}, {"other", "h2"}}));
    }

    // With no forwards left on the host the reap only reaps.
    {
      std::lock_guard lock(w.state->masters.forwards_mutex);
      w.state->masters.forwards.clear();
    }
    // Empties the capture, or the lines of the first reap would spoil the counts and the checks
    // for absence below.
    logs.take();
    host_links::reap_degraded_master(*w.state, conn);
    EXPECT_EQ(logs.matching("INFO host.master_reaped host_id=h1").size(), 1u);
    // A fresh master is opened only when there are forwards to put back on it.
    EXPECT_TRUE(logs.matching("host.master_opened").empty());
    EXPECT_TRUE(logs.matching("re-established").empty());
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The pid `ssh -O check` names for the master at `conn`'s socket ("Master
// running (pid=N)"); none when no master answers there.
std::optional<std::string> rt_master_pid(const HostConn& conn) {
  // The check goes to the same socket as the code under test, so it sees whichever master holds
  // that path now, not a particular process.
  const remote_test::Ran ran =
      remote_test::run_program({"ssh", "-O", "check", "-o", "ControlPath=" + conn.control_path.string(), conn.alias});
  // ssh writes this message to standard error, hence `err` and not the standard output.
  const std::size_t at = ran.err.find("pid=");
  if (ran.code != 0 || at == std::string::npos) return std::nullopt;
  // In "Master running (pid=123)" `pid=` is found at 16, the digits start at 20 and the bracket is
  // at 23, so the length is 23 - 16 - 4 = 3. The pid stays text, as it is only compared.
  return ran.err.substr(at + 4, ran.err.find(')', at) - at - 4);
}

// Two instances of one home ride on one host master: the one that sees it
// degraded leaves it up, and the other's engine link (a socket forward to the
// real corrald on the host) and its pane (a session over the master) go on.
// Alone, the instance reaps it; and a socket where a master still answers
// after the exit (one that ignored it, or one opened there since) stays.
TEST(DegradedMaster, AMasterAnotherInstanceRidesOnIsLeftUp) {
  HlWorld w({hl_project("p1", {hl_agent("a1", 1, "h1")})}, {hl_host("h1", "box", "/b")});
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path remote = sshd.scratch() / "corrald.sock";
  // The loopback host is this same machine, so an engine started here on a Unix socket can play
  // the one on the host.
  e2e::EngineConfig config;
  config.listen = e2e::EngineConfig::Listen::socket;
  config.socket_path = remote;
  auto engine = e2e::Engine::start(config);
  ASSERT_TRUE(engine.has_value()) << engine.error();

  testing_support::RecordingApp other_app;
  const auto other = agents_plugin::AppState::make(other_app);
  // Both instances have to be declared: the reap counts its peers from the declarations, and an
  // undeclared `other` would not hold it back.
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  ASSERT_TRUE(agent_ownership::declare_instance(other->ownership, other->dirs()));

  const HostConn conn = rt_conn(sshd.transport("box"));
  transport::ensure_host_master(w.state->masters, conn);
  // Both states use the same control path, so the second call joins the master that is already
  // there, and the one pid read next stands for both.
  transport::ensure_host_master(other->masters, conn);
  const std::optional<std::string> master = rt_master_pid(conn);
  ASSERT_TRUE(master);
  testing_support::TempDir local_dir{"degraded-sock"};
  const fs::path local = local_dir.path() / "h1.sock";
  // The forward lives in the master process and ends with it, which makes `linked` below a test of
  // whether the master survived.
  auto forwarded = sshd.transport("box").socket_forward_control(Transport::ForwardOp::Forward, local, remote.string());
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  e2e::Endpoint through;
  through.socket = local;
  const auto linked = [&] {
    auto health = e2e::http_get(through, "/health");
    return health.has_value() && health->status == 200;
  };
  ASSERT_TRUE(testing_support::eventually(linked, e2e::kWait));
  const fs::path up = sshd.scratch() / "pane-up";
  // `ControlMaster=no` has ssh ride on the existing master and never become one itself. The file
  // touched on the host proves the session is up before the reap, and the sleep then keeps it
  // open.
  testing_support::GroupChild pane(sshd.scratch(), {"ssh", "-n", "-o", "ControlMaster=no", "-o",
                                                    "ControlPath=" + conn.control_path.string(), "box",
                                                    "touch '" + up.string() + "' && exec sleep 600"});
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(up); }, e2e::kWait));

  {
    LogCapture logs;
    host_links::reap_degraded_master(*w.state, conn);
    // The whole list is compared, so this has to be the only line about the degraded master. The
    // single peer is `other`.
    EXPECT_EQ(logs.matching("master_degraded"),
              (std::vector<std::string>{
                  "[vantory] INFO master_degraded host_id=h1 master kept for other instances peers=1"}));
    EXPECT_TRUE(logs.matching("host.master_reaped").empty());
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(conn.control_path))) << "the socket went under the other instance";
  // The pid has to be the same one: a new master opened on the old path would satisfy the check
  // for the socket file, but would have cut the link and the pane.
  EXPECT_EQ(rt_master_pid(conn), master) << "the master was ended or replaced";
  EXPECT_TRUE(linked()) << "the other instance's engine link went with the reap";
  EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(pane.pid()))) << "the other instance's pane went";

  {
    std::lock_guard lock(other->ownership.declaration_mutex);
    // Dropping the declaration is what releases the instance's hold, so the next reap finds no
    // peer. The state object itself stays alive; only its claim goes.
    other->ownership.declaration.reset();  // the other instance's process is gone
  }
  {
    LogCapture logs;
    host_links::reap_degraded_master(*w.state, conn);
    EXPECT_EQ(logs.matching("INFO host.master_reaped host_id=h1").size(), 1u);
  }
  EXPECT_TRUE(testing_support::eventually([&] { return !rt_master_pid(conn); }));
  // The pane's ssh has no connection of its own and ends with the master. It shows as a zombie
  // because it is a child of this test that has not been waited for yet.
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::is_zombie(pane.pid()); }));

  // An exit the master never acts on: the master still answers at the socket.
  transport::ensure_host_master(w.state->masters, conn);
  // The reap before this took the master down, so a new one has to answer before its refusal to
  // exit can be played.
  ASSERT_TRUE(rt_master_pid(conn));
  {
    testing_support::TempDir bin{"no-exit"};
    const fs::path ssh = bin.path() / "ssh";
    std::ofstream(ssh) << "#!/bin/sh\ncase \" $* \" in *\" -O exit \"*) exit 0 ;; esac\nexec '"
                       << (sshd.root() / "bin" / "ssh").string() << "' \"$@\"\n";
    fs::permissions(ssh, fs::perms::owner_all);
    testing_support::PathGuard path(testing_support::path_with_first(bin.path().string()));
    LogCapture logs;
    // The exit appears to work, yet the master still answers. Unlinking the socket now would leave
    // that master running with no way to reach it, so the reap has to ask again before it removes
    // the file.
    host_links::reap_degraded_master(*w.state, conn);
    EXPECT_EQ(logs.matching("WARN master_degraded host_id=h1 kept the control socket: a master still answers there")
                  .size(),
              1u);
    EXPECT_TRUE(logs.matching("removed orphaned control socket").empty());
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(conn.control_path))) << "a live master's socket was unlinked";
  EXPECT_TRUE(rt_master_pid(conn));
}

// A host whose engine this build lacks, or of a platform no engine is built
// for, is refused in words at once, for the host and for its agents, and no
// client is made to fail over and over.
TEST(EngineClients, AHostWhoseEngineThisBuildLacksIsRefusedAtOnce) {
  // Each row holds the system, the architecture and the exact words expected.
  const std::vector<std::array<std::string, 3>> cases = {
      {"Linux", "x86_64", "no engine for Linux x86_64 hosts in this build"},  // a bundle that holds no engine
      {"Linux", "riscv64", "no engine for Linux riscv64 hosts in this build"},
      {"Darwin", "arm64", "no engine for Darwin arm64 hosts in this build"},
  };
  for (const auto& [os, arch, words] : cases) {
    SCOPED_TRACE(words);
    workspace::Host bare = hl_host("h1", "box", "/home/u/.vantory");
    bare.os = os;
    bare.arch = arch;
    // A new world for each row, so that the check for an empty client table is not affected by the
    // row before.
    HlWorld w({hl_project("p1", {hl_agent("a1", 0, "h1")})}, {bare});
    host_links::ClientStarter starter;  // the real start
    w.state->services.hosts = std::make_shared<host_links::AppHostClients>(starter);
    // The time limit below covers both calls and shows that the refusal comes without waiting for
    // a connection.
    const auto started = std::chrono::steady_clock::now();
    const auto for_host = host_links::corrald_for_host(*w.state, std::string("h1"), starter);
    ASSERT_FALSE(for_host) << "a client was made";
    EXPECT_EQ(for_host.error(), words);
    // This call goes through the service set above rather than taking the starter directly, and
    // must give the same words.
    const auto for_agent = gui::corrald_for_agent(*w.state, "p1", "a1");
    ASSERT_FALSE(for_agent) << "a client was made";
    EXPECT_EQ(for_agent.error(), words);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(w.state->host_clients.empty());
  }
}

TEST(EngineClients, AHostWithoutBaseRootGetsNoClientLocalAgentsTheLocalOne) {
  // `loc` is local, `raw` sits on a known host that has no base root, and `lost` names a host that
  // is not in the workspace.
  HlWorld w({hl_project("p1", {hl_agent("loc"), hl_agent("raw", 0, "h-raw"), hl_agent("lost", 1, "h-gone")})},
            {hl_host("h-raw", "box", std::nullopt)});
  int started = 0;
  host_links::ClientStarter starter;
  // The start is replaced by a counter, so no engine is run and a client started by mistake would
  // show in the count.
  starter.start = [&started](const cc::ClientPtr&) { ++started; };
  EXPECT_EQ(gui::corrald_for_agent_id(*w.state, "raw").error(), "notBuilt") << "before the service is filled";
  w.state->services.hosts = std::make_shared<host_links::AppHostClients>(starter);

  // A host without a base root and an unknown host get the same answer, so callers need not tell
  // them apart.
  EXPECT_EQ(host_links::corrald_for_host(*w.state, "h-raw", starter).error(), "remoteHostNotReady");
  EXPECT_EQ(host_links::corrald_for_host(*w.state, "h-gone", starter).error(), "remoteHostNotReady");
  EXPECT_EQ(gui::corrald_for_agent_id(*w.state, "raw").error(), "remoteHostNotReady");
  EXPECT_EQ(gui::corrald_for_agent_id(*w.state, "lost").error(), "remoteHostNotReady");
  EXPECT_EQ(gui::corrald_for_agent(*w.state, "p1", "raw").error(), "remoteHostNotReady");
  EXPECT_EQ(gui::corrald_for_agent_id(*w.state, "loc").value(), w.state->local_client());
  // An unknown agent is treated as local rather than refused. So is `raw` when it is looked for
  // under `p9`, a project that does not exist.
  EXPECT_EQ(gui::corrald_for_agent_id(*w.state, "nobody").value(), w.state->local_client());
  EXPECT_EQ(gui::corrald_for_agent(*w.state, "p9", "raw").value(), w.state->local_client());
  EXPECT_EQ(host_links::corrald_for_host(*w.state, std::nullopt, starter).value(), w.state->local_client());
  // This look-up only finds clients; it answers null and makes none.
  EXPECT_EQ(gui::existing_corrald_for_host(*w.state, std::string("h-raw")), nullptr);
  EXPECT_TRUE(w.state->host_clients.empty());
  EXPECT_EQ(started, 0);

  // The socket's name is the alias's own, 16 hex digits after "corrald-".
  const fs::path a = host_links::remote_engine_socket_path("/home/u", "box");
  const fs::path b = host_links::remote_engine_socket_path("/home/u", "box2");
  EXPECT_EQ(a.parent_path(), fs::path("/home/u/.vantory/ssh"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.filename().string().size(), std::string("corrald-0123456789abcdef.sock").size());
  // "corrald-" takes positions 0 to 7 and the 16 digits take 8 to 23, so the first other character
  // is the dot at 24.
  EXPECT_EQ(a.filename().string().find_first_not_of("0123456789abcdef", 8), 24u);
}

// The host's client, asked for by many callers at once (the page's own road
// through client_for_host among them), is one; it runs the real corrald on
// the loopback host and comes back when that engine is killed.
TEST(EngineClients, CallersShareOneClientThatRunsAndRespawnsTheHostsEngine) {
  // The host is added later, because its base lies in the home of the loopback host, which is not
  // known until the fixture is up.
  HlWorld w({hl_project("p1", {hl_agent("r1", 0, "h1")})}, {});
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const std::string base = (sshd.home() / "base").string();
  {
    // The enclosing braces matter: they release the write guard before the callers below start to
    // read the workspace.
    auto guard = store::lock_for_write(w.state->store(), *w.state);
    ASSERT_TRUE(guard);
    guard->workspace().hosts = {hl_host("h1", "box", base)};
    ASSERT_TRUE(store::save(*guard));
  }
  utsname u{};
  ::uname(&u);
  // The loopback host is this machine, so its own `uname` gives the target the bundle has to hold.
  const std::string target =
      host::engine_target_triple(std::string(u.sysname), std::string(u.machine)).value_or("unsupported");
  const fs::path build = sshd.scratch() / "bundle" / "corrald" / target / "vantory-engine";
  fs::create_directories(build.parent_path());
  // A link is enough to place the built engine where the bundle is searched, under
  // `corrald/<target>/vantory-engine`.
  fs::create_symlink(e2e::corrald_path(), build);

  host_links::ClientStarter starter;
  starter.side.bundle.resource_dir = sshd.scratch() / "bundle";
  w.state->services.hosts = std::make_shared<host_links::AppHostClients>(starter);

  std::vector<cc::ClientPtr> got(6);
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Callers 0, 2 and 4 ask by host and 1, 3 and 5 by agent, so both roads race for the same
      // entry. Each thread writes only its own element, which needs no lock, and a refusal is kept
      // as null.
      callers.emplace_back([&, i] {
        auto c = i % 2 == 0 ? host_links::corrald_for_host(*w.state, std::string("h1"), starter)
                            : gui::corrald_for_agent_id(*w.state, "r1");
        got[i] = c ? *c : nullptr;
      });
    }
    for (auto& t : callers) t.join();
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  const cc::ClientPtr client = got[0];
  EXPECT_EQ(gui::existing_corrald_for_host(*w.state, std::string("h1")), client);
  EXPECT_EQ(client->endpoint, cc::Endpoint::remote("h1", host_links::remote_engine_socket_path(w.home.path(), "box")
                                                             .string()));

  // The cycle uploads the whole engine build (over 100 MiB with the sanitizers).
  EXPECT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, std::chrono::seconds(120)));
  // The unknown agent gets an entry as well: the map has one for each id that was asked for.
  EXPECT_EQ(host_links::agent_activity_map(*w.state, {"r1", "nobody"}).size(), 2u);

  // The host's engine dies: the client notices and runs it again.
  ASSERT_GT(rt_end_processes_naming(base), 0u);
  // The loss has to be seen first, or the next wait could pass at once on the readiness from
  // before the kill.
  EXPECT_TRUE(testing_support::eventually([&] { return !client->is_ready(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, std::chrono::seconds(120)));
  // The client has to stop before the processes are ended, since it would otherwise start the
  // engine once more.
  client->stop();
  rt_end_processes_naming(base);
}

TEST(RemoteReattach, ALiveSessionTakesTheFastPathAndRefreshesTheHooksOnce) {
  // The world starts empty because the host's base root depends on the fixture's home.
  HlWorld w({}, {});
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const Transport box = sshd.transport("box");
  const std::string base = (sshd.home() / ".vantory").string();
  workspace::Agent live = hl_agent("r1", 2, "h1");
  live.clone_path = "/srv/clones/r1";
  live.claude_session_id = "sess-1";
  workspace::Agent dead = hl_agent("r2", 3, "h1");
  dead.clone_path = "/srv/clones/r2";
  workspace::Agent pending = hl_agent("r3", 4, "h1");
  pending.clone_path = "/srv/clones/r3";
  pending.preparation = "pending";
  workspace::Host h = hl_host("h1", "box", base);
  h.remote_claude_path = "/opt/claude/bin/claude";
  {
    auto guard = store::lock_for_write(w.state->store(), *w.state);
    ASSERT_TRUE(guard);
    guard->workspace().projects = {hl_project("p1", {live, dead, pending})};
    guard->workspace().hosts = {h};
    ASSERT_TRUE(store::save(*guard));
  }
  // Only `r1` and `r3` get a session. So `r2` is turned down for its missing session, and `r3`,
  // whose session is alive, for its pending preparation alone.
  for (const char* name : {"vantory-p1-r1", "vantory-p1-r3"}) {
    auto made = box.run_tmux_control({"-L", "vantory", "new-session", "-d", "-s", name, "sleep 600"});
    ASSERT_TRUE(made && made->status.success());
  }
  const fs::path support = sshd.home() / ".vantory" / "support";
  fs::create_directories(support);
  // Old contents, so that a rewrite can be told from files that were right all along.
  testing_support::spill(support / "vantory-claude-hooks.sh", "old script");
  testing_support::spill(support / "vantory-hooks-settings.json", "{}");

  LogCapture logs;
  auto meta = host_links::resolve_attach_meta(*w.state, "r1");
  ASSERT_TRUE(meta) << meta.error();
  auto got = host_links::remote_reattach_fast_path(*w.state, "r1", *meta, box);
  ASSERT_TRUE(got) << got.error();
  // There are two layers to check: the outer one holds an error, the inner one is empty when the
  // fast path does not apply.
  ASSERT_TRUE(*got);
  const host_links::ReattachLaunch& launch = **got;
  EXPECT_EQ(launch.launch.working_dir, fs::path("/srv/clones/r1"));
  // Slot 2 gives the base 3200, as in the tests of the forwards.
  EXPECT_EQ(launch.launch.port_base, 3200);
  EXPECT_EQ(launch.launch.slot, 2u);
  EXPECT_TRUE(launch.launch.uses_clone);
  EXPECT_FALSE(launch.launch.in_place);
  ASSERT_TRUE(launch.launch.remote);
  EXPECT_EQ(launch.launch.remote->host.host_id, "h1");
  EXPECT_EQ(launch.tmux_conf, base + "/support/tmux.conf");
  ASSERT_FALSE(launch.launch.argv.empty());
  // The command is the path recorded on the host, not whatever the local machine would find.
  EXPECT_EQ(launch.launch.argv.front(), "/opt/claude/bin/claude");
  const std::string line = [&] {
    std::string all;
    for (const auto& a : launch.launch.argv) all += a + " ";
    return all;
  }();
  EXPECT_NE(line.find(base + "/support/vantory-hooks-settings.json"), std::string::npos) << line;
  EXPECT_NE(line.find("sess-1"), std::string::npos) << line;
  EXPECT_EQ(logs.matching("INFO remote_reattach_fast_path agent=r1 session=vantory-p1-r1 (alive; skipping seed)").size(),
            1u);
  {
    std::lock_guard lock(w.state->rtt_samples_mutex);
    EXPECT_TRUE(w.state->rtt_samples.contains("h1")) << "the probe's time is a round-trip sample";
  }

  // Both files rewritten, once a run.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !logs.matching("INFO hooks.refresh host support=updated base=").empty(); },
      std::chrono::seconds(20)));
  const std::string script = base + "/support/vantory-claude-hooks.sh";
  EXPECT_EQ(testing_support::slurp(script), claude_hooks::script_text());
  EXPECT_EQ(testing_support::slurp(support / "vantory-hooks-settings.json"), claude_hooks::hooks_settings_json(script));
  // The host's files can be examined directly because its home is on this disk. The hook script
  // has to be executable, hence the check of its mode.
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(host_links::remote_reattach_fast_path(*w.state, "r1", *meta, box).value());
  // That a second refresh does not come can't be polled for, so the test allows it half a second
  // to appear before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(logs.matching("hooks.refresh").size(), 1u);

  // A session gone, or a slot not durable yet: the full preparation.
  auto gone = host_links::remote_reattach_fast_path(*w.state, "r2", *host_links::resolve_attach_meta(*w.state, "r2"), box);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto early =
      host_links::remote_reattach_fast_path(*w.state, "r3", *host_links::resolve_attach_meta(*w.state, "r3"), box);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_TRUE(logs.matching("agent=r2").empty());

  // An unreachable host: the probe's transport failure is no fast path.
  const Transport away = Transport::ssh("nohost.invalid", sshd.scratch() / "away.sock");
  // Names under `.invalid` never resolve, and no master listens at that socket. The result is
  // empty rather than an error, so the caller can still go on to the full preparation.
  auto far = host_links::remote_reattach_fast_path(*w.state, "r1", *meta, away);
  ASSERT_TRUE(far);
  EXPECT_FALSE(*far);
}

TEST(RemoteHooksRefresh, AnUnreachableHostLogsOneFailure) {
  testing_support::OwnHome home;
  LogCapture logs;
  // Called directly here, so the lines are there on return and need no waiting.
  host_links::remote_hooks_refresh(Transport::ssh("nohost.invalid", home.path() / "away.sock"), "/home/u/.vantory");
  EXPECT_EQ(logs.matching("WARN hooks.refresh host failed: ").size(), 1u);
  // The wider match shows that the warning is the only line, with no report of success beside it.
  EXPECT_EQ(logs.matching("hooks.refresh").size(), 1u);
}

}  // namespace host_links_test
