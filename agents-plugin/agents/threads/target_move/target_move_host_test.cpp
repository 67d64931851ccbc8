// The move through the plug-in's own thread host, on real things: the real
// corrald running fake_claude in the clone (released, then the clone removed
// by a cleanup that asks the engine), a `sleep` working in the clone,
// fake_engine holding the agent's child and never confirming its release, a
// peer engine holding it, and the loopback SSH host the agent comes back from.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/threads/close_assessment/test_repos.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/threads/target_move/target_move.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/agent_ids.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace target_move_host_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using host_links_test::hl_host;
using host_links_test::hl_project;
using host_links_test::HlWorld;
using testing_support::LogCapture;

using Child = testing_support::GroupChild;

// The agent every test here moves, an id of this test's own: the move scans
// the whole machine for the agent's marked processes, and other tests run
// agents named "a1" there.
const std::string kA1 = testing_support::own_agent_id("a1");

std::string tm_lines(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

workspace::Agent tm_agent(std::string id, std::optional<std::string> clone, std::optional<std::string> host) {
  workspace::Agent a = host_links_test::hl_agent(std::move(id), std::uint32_t{2}, std::move(host));
  a.ui_mode = workspace::UiMode::gui;
  a.clone_path = std::move(clone);
  a.claude_session_id = "sess-1";
  return a;
}

// The state over agents.json with project p1 (a folder of its own, no .git)
// and `agents`, hosts h1 (`base` on the loopback host "box"), this instance
// declared, and the plug-in's thread host with `release_wait` (short unless
// a real engine is to confirm a release); the agent moved is kA1.
struct TmWorld {
  fs::path project_dir;
  HlWorld world;
  thread_gate::AppThreadHost host;

  TmWorld(std::vector<workspace::Agent> agents, std::optional<std::string> base,
          std::chrono::milliseconds release_wait = 300ms)
      : world({}, {hl_host("h1", "box", std::move(base))}), host(*world.state, release_wait) {
    project_dir = world.home.path() / "src" / "p1";
    fs::create_directories(project_dir);
    // "@projects/…" names a clone in this HOME's projects folder, the only
    // place a local clone is ever deleted from
    for (workspace::Agent& a : agents) {
      if (a.clone_path && a.clone_path->starts_with("@projects/")) {
        a.clone_path = (world.home.path() / ".vantory" / "projects" / a.clone_path->substr(10)).string();
      }
    }
    workspace::Project p = hl_project("p1", std::move(agents));
    p.path = project_dir.string();
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    EXPECT_TRUE(guard.has_value());
    if (guard) {
      guard->workspace().projects = {std::move(p)};
      EXPECT_TRUE(store::save(*guard).has_value());
    }
    EXPECT_TRUE(agent_ownership::declare_instance(world.state->ownership, world.state->dirs()));
  }
  std::expected<workspace::Agent, std::string> move(std::optional<std::string> to, const gui::MoveConsent& consent = {}) {
    auto store = store::Store::for_app(*world.state, world.state->store());
    if (!store) return std::unexpected("store: " + store.error().text());
    return gui::gui_set_target_blocking(host, *world.state, *store, "p1", kA1, std::move(to), consent);
  }
  workspace::Agent stored() {
    auto store = store::Store::for_app(*world.state, world.state->store());
    EXPECT_TRUE(store.has_value());
    for (const auto& p : store->read_through().projects)
      for (const auto& a : p.agents)
        if (a.id == kA1) return a;
    ADD_FAILURE() << "no agent " << kA1;
    return {};
  }
  bool holds() const { return world.state->ownership.owners.holds(kA1); }
};

TEST(TargetMoveHost, AProcessInTheCloneRefusesThenTheReleasedChildsCloneIsCleanedUp) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine();
    ASSERT_TRUE(engine);
    // The real engine confirms the release of its child: the design's wait,
    // which only a slow engine (a busy machine) comes near.
    TmWorld w({tm_agent(kA1, "@projects/p1/" + kA1, std::nullopt)}, std::nullopt, corrald_client::kReleaseWait);
    const fs::path clone = w.world.home.path() / ".vantory" / "projects" / "p1" / kA1;
    fs::create_directories(clone / "src");
    const cc::ClientPtr local = w.world.state->local_client();
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));
    {
      Child sleeper(clone / "src", {"sleep", "600"});
      LogCapture log;
      auto moved = w.move("h1");
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), "childReleaseUnconfirmed");
      EXPECT_EQ(log.matching(fmt::format("WARN thread.scan_found agent={} count=1", kA1)).size(), 1U) << tm_lines(log);
      EXPECT_EQ(log.matching("reason=childReleaseUnconfirmed detail=processRunning").size(), 1U);
      EXPECT_EQ(log.matching(fmt::format("agent.owner released agent={} reason=refused", kA1)).size(), 1U);
      EXPECT_FALSE(w.holds());
      EXPECT_FALSE(w.stored().host_id);
      EXPECT_EQ(w.stored().clone_path, clone.string());
      EXPECT_TRUE(fs::exists(clone / "src"));
    }

    // A cleanup of this computer that an instance now gone left "deleting":
    // the move finishes it before it touches anything.
    const fs::path left = w.world.home.path() / ".vantory" / "projects" / "p1" / "left-behind";
    fs::create_directories(left / "src");
    {
      const cleanup::Footprint footprint{"local", {{left.string(), false}}, std::nullopt, {}};
      auto store = store::Store::for_app(*w.world.state, w.world.state->store());
      ASSERT_TRUE(store);
      auto guard = store->lock_for_write();
      ASSERT_TRUE(guard);
      cleanup::CleanupMarker marker{"gone-instance", "0f0e0d0c-0000-4000-8000-000000000002",
                                    cleanup::Phase::deleting, footprint, {}};
      cleanup::write_marker(guard->workspace().settings.extra, cleanup::marker_key(footprint), marker);
      ASSERT_TRUE(store::save(*guard));
    }

    // fake_claude working in the clone: released, then a cleanup removes the clone.
    auto request = sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE);
    request.cwd = clone.string();
    ASSERT_TRUE(cc::send_spawn_frame(local, kA1, request, cc::kBypassFalse));
    ASSERT_TRUE(testing_support::eventually([&] { return local->child_live_here(kA1); }, e2e::kWait));
    LogCapture log;
    // the clone is no repository: the person accepted what it holds being lost
    auto moved = w.move("h1", {true, {}});
    ASSERT_TRUE(moved) << moved.error() << "\n" << tm_lines(log);
    EXPECT_EQ(log.matching(fmt::format("INFO gui.target_release agent={} outcome=released", kA1)).size(), 1U);
    EXPECT_FALSE(local->child_live_here(kA1));
    EXPECT_EQ(moved->host_id, "h1");
    EXPECT_FALSE(moved->in_place);
    EXPECT_FALSE(moved->clone_path);
    EXPECT_FALSE(moved->port_slot);
    EXPECT_FALSE(moved->claude_session_id);
    EXPECT_EQ(moved->session_history, std::vector<std::string>{"sess-1"});
    EXPECT_EQ(w.stored().host_id, "h1");
    EXPECT_FALSE(fs::exists(clone));
    EXPECT_FALSE(fs::exists(left));
    {
      auto store = store::Store::for_app(*w.world.state, w.world.state->store());
      ASSERT_TRUE(store);
      EXPECT_TRUE(cleanup::read_markers(store->read_through().settings.extra).empty());
    }
    EXPECT_EQ(log.matching(fmt::format("INFO gui.target_changed agent={} from=local to=h1 in_place=false", kA1)).size(),
              1U);
    EXPECT_TRUE(w.holds());
    supervision->stop();
  });
}

TEST(TargetMoveHost, AChildTheEngineNeverReleasesOrAPeerHoldsRefusesTheMove) {
  sv_test::ScriptedFake fake(VANTORY_FAKE_ENGINE, "");
  ASSERT_NE(fake.port, 0);
  // The agent is on h1, whose engine client is linked to the fake.
  TmWorld w({tm_agent(kA1, std::nullopt, "h1")}, std::nullopt);
  const cc::ClientPtr local = cc::CorraldClient::create(cc::Endpoint::local(fake.port));
  {
    std::lock_guard lock(w.world.state->host_clients_mutex);
    w.world.state->host_clients.emplace("h1", local);
  }
  auto services = std::make_shared<sv_test::TestServices>("token");
  cc::Supervision supervision(local, services);
  ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));

  // A peer engine that holds the child: nothing is ours to release.
  LogCapture log;
  const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
  local->peers.set({peer});
  peer->note_child_live(kA1);
  auto moved = w.move(std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "childReleaseUnconfirmed");
  EXPECT_EQ(log.matching("reason=childReleaseUnconfirmed detail=peerHeld").size(), 1U);
  EXPECT_EQ(w.stored().host_id, "h1");
  local->peers.set({});

  // The child here, and the engine never confirms its release.
  local->note_child_live(kA1);
  moved = w.move(std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "childReleaseUnconfirmed");
  EXPECT_EQ(log.matching("reason=childReleaseUnconfirmed detail=timeout").size(), 1U);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return fake.log().find(R"("type":"release")") != std::string::npos; }, e2e::kWait));
  EXPECT_FALSE(w.holds());
  EXPECT_EQ(w.stored().host_id, "h1");

  // Another process holds the agent's owner lock (an empty file): refused,
  // and the child on the engine already connected is asked to let go first.
  auto owners = w.host.owners_dir();
  ASSERT_TRUE(owners) << owners.error();
  fs::create_directories(*owners);
  const fs::path lock_file = *owners / (kA1 + ".lock");
  std::ofstream(lock_file, std::ios::trunc).close();  // no holder text
  Child holder(*owners, {"flock", lock_file.string(), "sleep", "600"});
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const std::string probe = "flock -n '" + lock_file.string() + "' true";
        return fs::exists(lock_file) && std::system(probe.c_str()) != 0;
      },
      e2e::kWait));
  const auto releases = [&] {
    const std::string text = fake.log();
    std::size_t n = 0;
    for (std::size_t at = text.find(R"("type":"release")"); at != std::string::npos;
         at = text.find(R"("type":"release")", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t released_before = releases();
  moved = w.move(std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "agentOwnedElsewhere");
  EXPECT_EQ(log.matching(fmt::format("WARN gui.target_refused agent={} reason=agentOwnedElsewhere", kA1)).size(), 1U);
  EXPECT_TRUE(testing_support::eventually([&] { return releases() > released_before; }, e2e::kWait));
  EXPECT_FALSE(w.holds());

  supervision.stop();
}

TEST(TargetMoveHost, ComingBackFromTheHostScansThereAndLeavesItsCloneToTheHostsSweep) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path base = sshd.home() / "vb";
  const fs::path clone = base / "clones" / "p1" / kA1;
  fs::create_directories(clone / "src");
  // No base folder on record for h1: its clone is not this move's to remove.
  TmWorld w({tm_agent(kA1, clone.string(), "h1")}, std::nullopt);
  // The project is a git repository: the agent gets a clone of its own here.
  std::ofstream(w.project_dir / "README") << "p1\n";
  const std::string init = "cd '" + w.project_dir.string() +
                           "' && git init -q && git add README && git -c user.name=t -c user.email=t@t "
                           "commit -q -m first";
  ASSERT_EQ(std::system(init.c_str()), 0);
  // The old host's engine client, never connected: nothing runs there for us.
  const cc::ClientPtr remote = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/tmp/tm-h1.sock"));
  {
    std::lock_guard lock(w.world.state->host_clients_mutex);
    w.world.state->host_clients.emplace("h1", remote);
  }

  // A process on the host working in the clone.
  const std::string start = "cd '" + (clone / "src").string() +
                            "' && setsid nohup sleep 600 >/dev/null 2>&1 </dev/null & echo $!\n";
  auto started = transport::run_bounded(sshd.transport(), start, 8s);
  ASSERT_TRUE(started && started->exit_code == 0);
  const std::string pid = started->out.substr(0, started->out.find('\n'));
  {
    LogCapture log;
    auto moved = w.move(std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "childReleaseUnconfirmed");
    EXPECT_EQ(log.matching(fmt::format("WARN thread.scan_found agent={} count=1", kA1)).size(), 1U) << tm_lines(log);
    EXPECT_EQ(w.stored().host_id, "h1");
    EXPECT_TRUE(fs::exists(clone / "src"));
    EXPECT_FALSE(w.holds());
  }
  ASSERT_TRUE(transport::run_bounded(sshd.transport(), "kill " + pid + "\n", 8s));
  // The host is this computer: the process has gone once it is gone (or a zombie) here.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const std::string stat = testing_support::slurp(fs::path("/proc") / pid / "stat");
        const std::size_t paren = stat.rfind(')');
        return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
      },
      30s));

  LogCapture log;
  // the clone there is no repository: the person accepted what it holds being lost
  auto moved = w.move(std::nullopt, {true, {}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->host_id);
  EXPECT_FALSE(moved->in_place);
  EXPECT_FALSE(moved->clone_path);
  EXPECT_FALSE(w.stored().host_id);
  EXPECT_TRUE(fs::exists(clone / "src"));
  EXPECT_EQ(log.matching(fmt::format("INFO gui.target_changed agent={} from=h1 to=local in_place=false", kA1)).size(),
            1U);
  // The clone here: its path stored, and the eager clone fills it.
  const std::optional<std::string> local_clone = w.stored().clone_path;
  ASSERT_TRUE(local_clone);
  EXPECT_NE(*local_clone, clone.string());
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(fs::path(*local_clone) / "README"); }, 60s))
      << tm_lines(log);
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        auto& pending = *w.world.state->gates.eager_clone_pending;
        std::lock_guard lock(pending.mutex);
        return !pending.keys.contains(kA1);
      },
      60s));
}

// An agent leaving a host: its clone there is assessed over SSH as before a
// removal, so an unpushed commit and an ignored notes file refuse the move
// and the clone stays as it was; moved with that loss accepted and the notes
// kept, the notes come into the project folder here byte for byte.
TEST(TargetMoveHost, LeavingAHostAssessesTheCloneThereAndBringsTheKeptFilesHere) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path origin = sshd.home() / "origin.git";
  const fs::path clone = sshd.home() / "vb" / "clones" / "p1" / kA1;
  fs::create_directories(clone.parent_path());
  test_repos::sh("git init -q --bare -b main '" + origin.string() + "' && git clone -q '" + origin.string() + "' '" +
                 clone.string() + "' && cd '" + clone.string() +
                 "' && echo hello > README && git add README && git commit -qm init && git push -q origin main"
                 " && echo more >> README && git commit -qam unpushed && echo notes/ >> .git/info/exclude");
  const std::string notes = std::string("todo\n\xff") + '\0' + " not text\n";
  fs::create_directories(clone / "notes");
  std::ofstream(clone / "notes" / "todo.md", std::ios::binary) << notes;
  const auto head = [&] {
    return testing_support::slurp(clone / ".git" / "refs" / "heads" / "main");
  };
  const std::string head_before = head();
  // No base folder on record for h1: the clone stays there for the host's sweep.
  TmWorld w({tm_agent(kA1, clone.string(), "h1")}, std::nullopt);
  const cc::ClientPtr remote = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/tmp/tm-h1.sock"));
  {
    std::lock_guard lock(w.world.state->host_clients_mutex);
    w.world.state->host_clients.emplace("h1", remote);
  }

  {
    LogCapture log;
    auto moved = w.move(std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "moveLosesWork") << tm_lines(log);
    EXPECT_EQ(log.matching(fmt::format("WARN gui.target_refused agent={} reason=moveLosesWork detail=assessed", kA1))
                  .size(),
              1U);
    EXPECT_EQ(w.stored().host_id, "h1");
    EXPECT_EQ(w.stored().clone_path, clone.string());
    EXPECT_FALSE(w.holds());
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(testing_support::slurp(clone / "notes" / "todo.md"), notes);
    EXPECT_FALSE(fs::exists(w.project_dir / "notes"));
  }
  // Keeping the notes alone still loses the commit.
  auto moved = w.move(std::nullopt, {false, {"notes/todo.md"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "moveLosesWork");
  EXPECT_FALSE(fs::exists(w.project_dir / "notes"));

  LogCapture log;
  moved = w.move(std::nullopt, {true, {"notes/todo.md"}});
  ASSERT_TRUE(moved) << moved.error() << "\n" << tm_lines(log);
  EXPECT_FALSE(moved->host_id);
  EXPECT_TRUE(moved->in_place);
  EXPECT_EQ(testing_support::slurp(w.project_dir / "notes" / "todo.md"), notes);
  EXPECT_EQ(log.matching(fmt::format("INFO gui.target_changed agent={} from=h1 to=local", kA1)).size(), 1U);
}

}  // namespace
}  // namespace target_move_host_test
