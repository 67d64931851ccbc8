// The application's thread host on real things: fake_engine for the
// releases the real engine never answers that way (a peer holding the child,
// no "releaseConfirmsExit"), a marked process working in a clone for the
// scan, a fake wsl.exe for a host scan that fails, the agent's port forward,
// fake_muse in a real terminal for the session rewrite and the loopback SSH
// host for the host's journal probe.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/thread_gate/app_thread_host.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/muse_permission/journal.hpp"
#include "agents-plugin/workspace_store/store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/history/journal_test_support.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace app_thread_host_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
namespace tg = thread_gate;
using namespace std::chrono_literals;
using host_links_test::hl_host;
using host_links_test::hl_project;
using host_links_test::HlWorld;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// Joins the captured log lines into one string, so that a failed count prints everything that was
// logged instead of a bare number.
std::string th_lines(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

// Without `host` the agent lives on this computer; with one it belongs to that host record, as in
// th_agent("a1", "h1").
workspace::Agent th_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a = host_links_test::hl_agent(std::move(id), std::uint32_t{2}, std::move(host));
  a.ui_mode = workspace::UiMode::gui;
  return a;
}

// `argv` run by sh in `cwd` with `env` added, in a process group of its own;
// the group is killed and its leader reaped when it goes.
class Child {
 public:
  // The object can exist before the shell does: the constructor returns right after the fork, so a
  // test that needs the script's command line or environment has to wait for the exec.
  Child(const fs::path& cwd, const std::string& script, std::vector<std::string> env) {
    pid_ = ::fork();
    // Parent and child both call setpgid, because either may run first after the fork; whichever
    // comes first, the group exists before the destructor signals it.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // _exit rather than exit: the child holds a copy of the test process, whose exit handlers
      // and buffered output must not run or be flushed a second time.
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      // putenv keeps the pointer and copies nothing. `e` refers to the vector's own string, which
      // stays alive until the exec replaces the process; a loop over copies would leave dangling
      // entries.
      for (std::string& e : env) ::putenv(e.data());
      ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      // Reached when the exec failed, since a successful execlp does not return.
      _exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The agent a1 on host h1, whose engine client is linked to a fake_engine
// announcing `features` and playing `script`.
struct FakeHostEngine {
  // Declared first, so it is built before the client that needs its port and destroyed after the
  // client and the supervision that talk to it.
  sv_test::ScriptedFake fake;
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  // Builds the chain in order: the fake listens, the client points at its port, the state finds
  // the client under h1, and supervision then works on the link. The link may not be up when this
  // returns; ready() waits for it.
  FakeHostEngine(agents_plugin::AppState& state, std::string_view features, std::string_view script)
      : fake(VANTORY_FAKE_ENGINE, features, script) {
    client = cc::CorraldClient::create(cc::Endpoint::local(fake.port));
    {
      // The lock covers the map change alone and is released before the supervision is made.
      std::lock_guard lock(state.host_clients_mutex);
      // emplace leaves an entry that is already there. The first engine of a test gets in this
      // way; a later one finds its predecessor's client under h1 and has to be assigned by the
      // test itself.
      state.host_clients.emplace("h1", client);
    }
    supervision = std::make_unique<cc::Supervision>(client, std::make_shared<sv_test::TestServices>("token"));
  }
  // Stops the supervision while the client and the fake still exist. The state's map keeps its own
  // reference to the client, so h1 still names it afterwards.
  ~FakeHostEngine() { supervision->stop(); }
  // Asserted before a release is asked for, so that the outcome under test is the engine's answer
  // and not a link that was still coming up.
  bool ready() const {
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
};

// The blocks share one state and run in a fixed order: the first needs h1 to have no client, and
// each later one leaves its client behind for the next to replace.
TEST(AppThreadHost, TheCloseReleaseAnswersWhatTheAgentsEngineDid) {
  HlWorld world({hl_project("p1", {th_agent("a1", "h1")})}, {hl_host("h1", "box", std::nullopt)});
  // The 3 s is how long this host waits for an engine's answer; the last block makes a host of its
  // own with a shorter wait.
  tg::AppThreadHost host(*world.state, 3s);
  {
    // No client for the host and none can be made (no host clients service).
    LogCapture log;
    EXPECT_EQ(host.release_for_close("a1"), std::optional<std::string>("noDaemon"));
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=noDaemon").size(), 1U) << th_lines(log);
  }
  {
    // A peer engine holds the child: refused at once, nothing sent for it.
    FakeHostEngine engine(*world.state, R"("releaseConfirmsExit")", "");
    ASSERT_TRUE(engine.ready());
    // The peer is never supervised, so port 1 needs no listener: what it holds is set by the note
    // below.
    const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
    engine.client->peers.set({peer});
    peer->note_child_live("a1");
    // Both clients now note a live child for a1, and the peer's note decides the answer even
    // though the agent's own engine is linked and capable.
    engine.client->note_child_live("a1");
    LogCapture log;
    EXPECT_EQ(host.release_for_close("a1"), std::optional<std::string>("peerHeld"));
    EXPECT_EQ(host.release_for_move("a1"), std::optional<std::string>("peerHeld"));
    // Counted after both calls: one line for two refusals shows that the release for a move does
    // not write the close's log line.
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=peerHeld").size(), 1U) << th_lines(log);
    // That something was not sent cannot be awaited, so a message sent by mistake gets 200 ms to
    // reach the fake's log before the log is searched.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(engine.fake.log().find(R"("type":"release")"), std::string::npos) << engine.fake.log();
    EXPECT_EQ(engine.fake.log().find(R"("type":"interrupt")"), std::string::npos) << engine.fake.log();
    // The client stays in the state's map after this block, so its link to the peer is taken away
    // here.
    engine.client->peers.set({});
  }
  {
    // An engine that releases without confirming the child's exit; the
    // subscription is dropped there first and the turn interrupted with its
    // queue cancelled.
    FakeHostEngine engine(*world.state, "",
                          "wait \"type\":\"release\"\n"
                          "send {\"v\":2,\"agentId\":\"a1\",\"msg\":{\"type\":\"released\",\"hadChild\":true}}\n");
    {
      std::lock_guard lock(world.state->host_clients_mutex);
      // Replaces the previous block's client, which the emplace in FakeHostEngine left in place;
      // otherwise the host would ask an engine that is already gone.
      world.state->host_clients["h1"] = engine.client;
    }
    ASSERT_TRUE(engine.ready());
    // Gives the close a subscription to drop; without one there would be no unsubscribe to look
    // for in the log.
    cc::subscribe(engine.client, "a1");
    engine.client->note_child_live("a1");
    LogCapture log;
    // The fake does answer `released` with hadChild true, but it announced no
    // "releaseConfirmsExit", so the answer does not count as proof that the child has exited.
    EXPECT_EQ(host.release_for_close("a1"), std::optional<std::string>("notCapable"));
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=notCapable").size(), 1U) << th_lines(log);
    // One copy of the log serves all three searches, so their offsets can be compared as the order
    // of sending.
    const std::string sent = engine.fake.log();
    const std::size_t unsubscribe = sent.find(R"("type":"unsubscribe")");
    // The pattern includes the flag, so an interrupt that left the queue alone would not match.
    const std::size_t interrupt = sent.find(R"("type":"interrupt","cancelQueued":true)");
    const std::size_t release = sent.find(R"("type":"release")");
    // These must stop the test before the order is compared: npos is the largest size_t, so a
    // missing release would pass as coming after the interrupt.
    ASSERT_NE(unsubscribe, std::string::npos) << sent;
    ASSERT_NE(interrupt, std::string::npos) << sent;
    ASSERT_NE(release, std::string::npos) << sent;
    EXPECT_LT(unsubscribe, interrupt);
    EXPECT_LT(interrupt, release);
  }
  {
    // The engine never answers: timeout after the host's wait.
    FakeHostEngine engine(*world.state, R"("releaseConfirmsExit")", "");
    {
      std::lock_guard lock(world.state->host_clients_mutex);
      world.state->host_clients["h1"] = engine.client;
    }
    ASSERT_TRUE(engine.ready());
    engine.client->note_child_live("a1");
    // The engine is capable but has an empty script, so the whole wait is spent; 300 ms keeps that
    // short. This also takes the third way in, the retirement for a permission change.
    tg::AppThreadHost quick(*world.state, 300ms);
    EXPECT_EQ(quick.retire_for_permission("a1"), std::optional<std::string>("timeout"));
  }
}

TEST(AppThreadHost, ScansAnswerTheThreadsProcessesOrWhyTheyCannotBeKnown) {
  testing_support::TempDir dir;
  // Canonical, because /proc reports a process's working folder with symlinks resolved; a temp
  // folder reached through a link would otherwise not match the clone's path.
  const fs::path clone = fs::canonical(dir.path()) / "clones" / "p1" / "a1";
  fs::create_directories(clone / "src");
  HlWorld world({hl_project("p1", {th_agent("a1")})});
  tg::AppThreadHost host(*world.state);
  // The last two flags tell where the thread runs: the first marks a remote thread, the second a
  // this-PC one. With both false the scan reads this machine's processes.
  tg::ScanRequest local{"a1", clone.string(), std::nullopt, false, false};
  {
    // The same request is clear before the child starts, so what the next scan finds is due to
    // that child.
    auto clear = host.scan_thread(local);
    ASSERT_TRUE(clear) << clear.error();
    EXPECT_TRUE(clear->clear());
  }
  {
    // A process that carries the agent's identity, working in the clone.
    Child marked(clone / "src", "sleep 600; : vantory-hooks-settings", {"VANTORY_AGENT_ID=a1"});
    // Until the exec, the child's command line is still the test's own. The `:` command after the
    // sleep keeps the marker in the shell's arguments and keeps the shell itself alive as the
    // parent of the sleep.
    ASSERT_TRUE(testing_support::eventually([&] {
      return testing_support::slurp(fs::path("/proc") / std::to_string(marked.pid()) / "cmdline")
                 .find("vantory-hooks-settings") != std::string::npos;
    }));
    auto found = host.scan_thread(local);
    ASSERT_TRUE(found) << found.error();
    // The shell's sleep inherits the identity and the folder but has no marker in its command
    // line; the one entry expected is the shell.
    ASSERT_EQ(found->live.size(), 1U);
    EXPECT_EQ(found->live[0].pid, marked.pid());
    // Another agent's scan of another clone is not troubled by it.
    auto other = host.scan_thread(tg::ScanRequest{"a2", (dir.path() / "other").string(), std::nullopt, false, false});
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->clear());
  }

  // A remote thread whose host record is gone, and a this-PC thread on a
  // machine without a distribution.
  EXPECT_EQ(host.scan_thread(tg::ScanRequest{"a1", clone.string(), std::nullopt, true, false}),
            std::unexpected(std::string("hostUnknown")));
  EXPECT_EQ(host.scan_thread(tg::ScanRequest{"a1", clone.string(), std::nullopt, false, true}),
            std::unexpected(std::string("noTransport")));

  // The scan on a box whose shell exits 1, answers rows, or never ends.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The folder goes in front, so the fake wsl.exe is found first, and the old PATH stays behind it
  // because the scripts still need tools such as sleep.
  const EnvGuard path(EnvGuard::Unprefixed{}, "PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  struct Case {
    std::string body;
    // Either the number of processes the scan must report or the reason it must fail with.
    std::expected<std::size_t, std::string> want;
  };
  // A row is P, pid, agent and working folder, separated by tabs, and END-OF-SCAN closes the list.
  // The second case sends rows for a1 and a2 and expects 1, a1's own. An end mark without rows is
  // a clear answer, 0, unlike a shell that exits 1.
  const std::vector<Case> cases = {
      {"exit 1", std::unexpected(std::string("scanFailed"))},
      {"printf 'P\\t41\\ta1\\t/srv/clones/p1/a1\\nP\\t42\\ta2\\t/srv\\nEND-OF-SCAN\\n'", std::size_t{1}},
      {"printf 'END-OF-SCAN\\n'", std::size_t{0}},
      {"sleep 30", std::unexpected(std::string("unreachable"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing_support::spill(bin / "wsl.exe", "#!/bin/sh\n" + c.body + "\n");
    ::chmod((bin / "wsl.exe").c_str(), 0755);
    // The limit of 1 s is what turns the `sleep 30` case into "unreachable"; the other scripts
    // finish at once.
    auto got = tg::scan_remote_thread(transport::Transport::wsl("box"), "a1", std::string("/srv/clones/p1/a1"), 1s);
    if (!c.want) {
      EXPECT_EQ(got, std::unexpected(c.want.error()));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->live.size(), *c.want);
    }
  }
}

TEST(AppThreadHost, TheRestOfTheTeardownClosesTheAgentsPortForwardAndForgetsItsViewsAndLayout) {
  HlWorld world({hl_project("p1", {th_agent("a1", "h1")})}, {hl_host("h1", "nowhere.invalid", "/srv/vb")});
  std::vector<std::string> unloaded;
  // Stands in for the live view's unload and records each call as "agent reason", so the test can
  // check both who was unloaded and why.
  auto routines = std::make_shared<tg::HostRoutines>();
  routines->unload_live = [&](std::string_view agent, std::string_view reason) {
    unloaded.push_back(std::string(agent) + " " + std::string(reason));
  };
  world.state->services.thread_host = routines;
  tg::AppThreadHost host(*world.state);
  const auto conn = transport::host_conn(hl_host("h1", "nowhere.invalid", "/srv/vb"));
  ASSERT_TRUE(conn) << conn.error();
  // Each pair is a port slot and the port base the log must name: slot 2 gives 3200, and the large
  // slot 700 gives 65535, the highest port number there is.
  for (const auto& [slot, port] : std::vector<std::pair<std::uint32_t, std::string>>{{2, "3200"}, {700, "65535"}}) {
    SCOPED_TRACE(slot);
    // The list is shared by both rounds, and each expects exactly one entry.
    unloaded.clear();
    {
      std::lock_guard lock(world.state->masters.forwards_mutex);
      // Records that a1's forward runs through h1; this entry has to be gone after the teardown.
      world.state->masters.forwards["a1"] = "h1";
    }
    {
      std::lock_guard lock(world.state->split_ratios_mutex);
      world.state->split_ratios["a1"] = 0.4;
    }
    tg::ThreadFacts facts;
    facts.project_id = "p1";
    facts.agent_id = "a1";
    facts.host = *conn;
    facts.host_id = "h1";
    facts.port_slot = slot;
    LogCapture log;
    // True although the host name cannot resolve: a forward that could not be cancelled does not
    // fail the teardown, so closing an agent never hangs on a dead host.
    EXPECT_TRUE(host.teardown_rest(facts));
    EXPECT_EQ(unloaded, std::vector<std::string>{"a1 agentClosed"});
    // The host cannot be reached: the cancel fails, the record goes all the same.
    EXPECT_EQ(log.matching("agent=a1 host_id=h1 port_base=" + port).size(), 1U) << th_lines(log);
    {
      std::lock_guard lock(world.state->masters.forwards_mutex);
      EXPECT_FALSE(world.state->masters.forwards.contains("a1"));
    }
    // Held to the end of the round, which is fine because nothing after it calls into the host.
    std::lock_guard lock(world.state->split_ratios_mutex);
    EXPECT_FALSE(world.state->split_ratios.contains("a1"));
  }
  // A thread on this computer has no forward to close.
  tg::ThreadFacts here;
  here.project_id = "p1";
  here.agent_id = "a1";
  // The slot is set although there is no host, so the missing log line shows that the host decides
  // whether a forward is closed, not the slot.
  here.port_slot = 2;
  LogCapture log;
  EXPECT_TRUE(host.teardown_rest(here));
  EXPECT_TRUE(log.matching("port_base=").empty()) << th_lines(log);
}

TEST(AppThreadHost, AHostWhoseSocketPathCannotBeMadeHasNoConnection) {
  // A home of the test's own, since the check creates ~/.vantory/ssh as a side effect and the test
  // then deletes the folder.
  const testing_support::OwnHome home;
  const workspace::Host h1 = hl_host("h1", "box", std::nullopt);
  EXPECT_TRUE(tg::host_has_connection(h1));
  // Only the socket folder is made; no socket is left.
  const fs::path ssh_dir = home.path() / ".vantory" / "ssh";
  ASSERT_TRUE(fs::is_directory(ssh_dir));
  EXPECT_TRUE(fs::is_empty(ssh_dir));
  // Clears the name so that a plain file can take the folder's place below.
  fs::remove_all(home.path() / ".vantory");
  // The folder cannot be made: ~/.vantory is a file.
  testing_support::spill(home.path() / ".vantory", "not a folder\n");
  EXPECT_FALSE(tg::host_has_connection(h1));
  // The file in the way must survive: the failed check may not replace it with a folder.
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".vantory"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) left.push_back(entry.path());
  // Listing the whole home also catches a socket folder made somewhere else as a fallback.
  EXPECT_EQ(left, std::vector<fs::path>{home.path() / ".vantory"});
}

TEST(AppThreadHost, FootprintsCoverTheProjectsClonesHereAndEachReachableHostOnce) {
  HlWorld world({}, {hl_host("h1", "box", "/srv/vb"), hl_host("h2", "box2", std::nullopt)});
  const fs::path clones = world.home.path() / ".vantory" / "projects" / "p1-p1";
  // a1 and a5 are on this computer, a2 and a3 share h1, and a4 is on h2, which has no base root.
  workspace::Project p = hl_project("p1", {th_agent("a1"), th_agent("a2", "h1"), th_agent("a3", "h1"),
                                           th_agent("a4", "h2"), th_agent("a5")});
  p.agents[0].clone_path = (clones / "a1-a1").string();
  p.agents[4].clone_path = "/elsewhere/a5";  // outside the clones folder: not ours to remove
  tg::AppThreadHost host(*world.state);
  LogCapture log;
  const std::vector<cleanup::Footprint> got = host.project_footprints("p1", p);
  // Five agents give two footprints: one for this computer and one for h1, although two agents
  // live there. h2 gives none and is logged instead.
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].host, "local");
  EXPECT_EQ(got[0].project, std::optional<std::string>("p1"));
  // a1's clone and the project's spare clone; a5 adds no root.
  ASSERT_EQ(got[0].roots.size(), 2U);
  EXPECT_EQ(got[0].roots[0].path, (clones / "a1-a1").string());
  EXPECT_EQ(got[0].roots[1].path, (clones / ".spare-p1").string());
  EXPECT_EQ(got[0].siblings.size(), 2U);
  EXPECT_EQ(got[1].host, "h1");
  // On a host the roots are the project's whole base and clones folders, not one entry for each
  // agent as here.
  ASSERT_EQ(got[1].roots.size(), 2U);
  EXPECT_EQ(got[1].roots[0].path, "/srv/vb/base/p1");
  EXPECT_EQ(got[1].roots[1].path, "/srv/vb/clones/p1");
  EXPECT_EQ(log.matching("WARN project_remove: remote host missing base_root — nothing to tear down host_id=h2").size(),
            1U)
      << th_lines(log);
}

// ---- Muse -----------------------------------------------------------------------

workspace::Agent th_muse_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a = th_agent(std::move(id), std::move(host));
  a.kind = workspace::AgentKind::muse;
  a.in_place = true;
  return a;
}

// The doubled braces are fmt's escapes for single ones. th_commit(3, ":ask-me") gives
// {"payload_type":"runtime.session.permission_profile_committed","payload":{"permission_epoch":3,"source":{"kind":"user","id":":ask-me"}}}.
// The newline at the end lets commits be joined into a journal of one record per line.
std::string th_commit(std::uint64_t epoch, std::string_view profile) {
  return fmt::format(R"({{"payload_type":"runtime.session.permission_profile_committed","payload":)"
                     R"({{"permission_epoch":{},"source":{{"kind":"user","id":"{}"}}}}}})"
                     "\n",
                     epoch, profile);
}

TEST(AppThreadHost, MuseProfilesAndSessionRewritesOnThisComputer) {
  // With both XDG variables unset, muse's folders fall back to their defaults under HOME, where
  // this test writes the journal.
  const EnvGuard no_xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const EnvGuard no_data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  HlWorld world({});
  const fs::path folder = world.home.path() / "src" / "p1";
  fs::create_directories(folder);
  workspace::Project p = hl_project("p1", {th_muse_agent("m1")});
  p.path = folder.string();
  {
    // The project's path lies in the world's home, which exists only once the world is made, so
    // the project is stored afterwards. The guard ends with the block, before the host is asked
    // anything.
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    ASSERT_TRUE(guard);
    guard->workspace().projects = {p};
    ASSERT_TRUE(store::save(*guard));
  }
  fs::create_directories(world.home.path() / ".local" / "bin");
  fs::create_symlink(VANTORY_FAKE_MUSE, world.home.path() / ".local" / "bin" / "muse");
  tg::AppThreadHost host(*world.state);

  // Success carries the profile that was set before: none on the first write, then ":ask-me" on
  // the second.
  EXPECT_EQ(host.write_muse_profile("m1", ":ask-me"), (std::expected<std::optional<std::string>, std::string>(
                                                          std::nullopt)));
  EXPECT_EQ(host.write_muse_profile("m1", ":read-only"), (std::expected<std::optional<std::string>, std::string>(
                                                             std::string(":ask-me"))));

  const std::string session(journal_test::kSessionId);
  EXPECT_EQ(host.rewrite_muse_session("nobody", session, ":auto-review"), std::unexpected(std::string("noWorkspace")));
  // Has to come before the journal is written: the agent is known here, and the missing journal
  // alone stops the rewrite.
  EXPECT_EQ(host.rewrite_muse_session("m1", session, ":auto-review"), std::unexpected(std::string("noJournal")));

  // Two commits in the journal: the later one is what the rewrite must beat.
  const fs::path root = world.home.path() / ".local" / "share" / "muse";
  const fs::path journal = journal_test::write_journal(root, th_commit(3, ":ask-me") + th_commit(4, ":read-only"));
  // Tells the fake to commit epoch 5 when it resumes the session, one above the journal's latest,
  // 4.
  const EnvGuard commit(EnvGuard::Unprefixed{}, "FAKE_MUSE_RESUME_COMMIT", "5");
  const auto rewritten = host.rewrite_muse_session("m1", session, ":auto-review");
  ASSERT_TRUE(rewritten) << rewritten.error();
  // Read back from the file itself, so the test sees what was committed and not just what the
  // rewrite reported.
  const auto last = muse_permission::last_committed(journal);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->epoch, 5U);
  EXPECT_EQ(last->id, std::optional<std::string>(":auto-review"));
}

TEST(AppThreadHost, AHostsSessionRewriteProbesItsJournalFirst) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const EnvGuard no_xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const EnvGuard no_data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  const fs::path host_muse = sshd.home() / "bin" / "muse";
  fs::create_directories(host_muse.parent_path());
  // A small script that hands its arguments on to the fake, placed at the path the host record
  // names.
  testing_support::spill(host_muse, std::string("#!/bin/sh\nexec '") + VANTORY_FAKE_MUSE + "' \"$@\"\n");
  ::chmod(host_muse.c_str(), 0755);
  workspace::Host h1 = hl_host("h1", "box", (sshd.home() / "vb").string());
  h1.remote_muse_path = host_muse.string();
  // Has a reachable address but no muse path, which is enough to stop its rewrite before any
  // journal is looked for.
  workspace::Host bare = hl_host("h2", "box", (sshd.home() / "vb").string());
  workspace::Host gone = hl_host("h3", "nowhere.invalid", "/srv/vb");
  // The path is set so that this host gets past the check that stops m2 and fails on the
  // connection instead.
  gone.remote_muse_path = "muse";
  HlWorld world({hl_project("p1", {th_muse_agent("m1", "h1"), th_muse_agent("m2", "h2"), th_muse_agent("m3", "h3")})},
                {h1, bare, gone});
  tg::AppThreadHost host(*world.state);
  const std::string session(journal_test::kSessionId);

  EXPECT_EQ(host.rewrite_muse_session("m2", session, ":auto-review"),
            std::unexpected(std::string("harnessNotInstalled")));
  // A host that answers and has no journal is told apart from one that cannot be asked, which m3
  // below gets as "journalUnreadable".
  EXPECT_EQ(host.rewrite_muse_session("m1", session, ":auto-review"), std::unexpected(std::string("noJournal")));
  EXPECT_EQ(host.rewrite_muse_session("m3", session, ":auto-review"),
            std::unexpected(std::string("journalUnreadable")));
}

}  // namespace
}  // namespace app_thread_host_test
