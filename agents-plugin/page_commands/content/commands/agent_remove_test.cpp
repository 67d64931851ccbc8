// agent_remove through the dispatcher and the application's own thread host,
// on real things: the real corrald (owner claims on) as this computer's
// engine, real git clones under the projects folder and a tmux server of the
// test's own. An agent with an uncommitted file is assessed, that file is
// promoted into the project and the clone goes; an agent removed with no
// files chosen promotes nothing; a pending baseline is settled by the same
// road; a provider process of an agent removed before is ended after it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/threads/removal/routines.hpp"
#include "agents-plugin/agents/hosts/stray_agents/sweep.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/fleet/test_children.hpp"
#include "kit/dirs.hpp"
#include "testing/agent_ids.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agent_remove_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::sh_ok;
using testing_support::sh_quote;

// Project p1 (a git repository) with agents a1 and a2 (ids of this test's
// own: the removal scans the whole machine for their marked processes),
// each with a real clone of it under the projects folder; this instance
// declared, the removal's routines installed as the application installs them.
struct ArWorld {
  const std::string a1 = testing_support::own_agent_id("a1");
  const std::string a2 = testing_support::own_agent_id("a2");
  host_links_test::HlWorld world{{}, {}};
  testing_support::TempDir tmux_dir{"ar-tmux"};
  testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                        tmux_dir.path().string()};
  fs::path project_dir = world.home.path() / "src" / "p1";

  ArWorld() {
    world.app.manage(world.state);
    const std::string git(testing_support::kGit);
    fs::create_directories(project_dir);
    EXPECT_TRUE(sh_ok("cd " + sh_quote(project_dir) + " && echo p1 > README && " + git + " init -q && " + git +
                      " add README && " + git + " commit -q -m first"));
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project_dir.string();
    for (const std::string& id : {a1, a2}) {
      workspace::Agent a = host_links_test::hl_agent(id);
      a.ui_mode = workspace::UiMode::gui;
      a.clone_path = clone(id).string();
      EXPECT_TRUE(sh_ok(git + " clone -q " + sh_quote(project_dir) + " " + sh_quote(clone(id))));
      p.agents.push_back(a);
    }
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    EXPECT_TRUE(guard.has_value());
    if (guard) {
      guard->workspace().projects = {std::move(p)};
      EXPECT_TRUE(store::save(*guard).has_value());
    }
    EXPECT_TRUE(agent_ownership::declare_instance(world.state->ownership, world.state->dirs()));
    auto routines = std::make_shared<thread_gate::HostRoutines>();
    removal::fill_host_routines(*routines, *world.state);
    routines->unload_live = [](std::string_view, std::string_view) {};
    routines->delete_attachments = [](std::span<const std::string>) {};
    world.state->services.thread_host = routines;
  }
  ~ArWorld() {
    (void)std::system(("TMUX_TMPDIR=" + sh_quote(tmux_dir.path()) + " tmux -L vantory kill-server >/dev/null 2>&1")
                          .c_str());
  }

  fs::path clone(std::string_view id) const {
    return agents::clone::agent_clone_dir("p1", "p1", id, id).value_or(fs::path());
  }
  // {"projectId":"p1","agentId":<agent>,<rest>}
  static std::string args(std::string_view agent, std::string_view rest = "") {
    return fmt::format(R"({{"projectId":"p1","agentId":"{}"{}{}}})", agent, rest.empty() ? "" : ",", rest);
  }
  std::string call(std::string_view command, std::string args) {
    auto c = testing_support::make_call("plugin:agents|" + std::string(command), std::move(args));
    if (!gui::dispatch(world.app, c.invocation)) return "<not dispatched>";
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  std::vector<std::string> agents_on_disk() const {
    auto ws = workspace_codec::decode(testing_support::slurp(world.state->workspace_file()));
    EXPECT_TRUE(ws);
    std::vector<std::string> ids;
    if (!ws) return ids;
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents) ids.push_back(a.id);
    return ids;
  }
};

TEST(AgentRemoveCommand, TheChosenUncommittedFileIsPromotedAndTheCloneGoes) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    std::ofstream(w.clone(w.a1) / "notes.txt") << "mine\n";
    std::ofstream(w.clone(w.a2) / "scratch.txt") << "tmp\n";

    // What the page shows before it asks: the file only the clone holds.
    const std::string assessed = w.call("agent_close_assessment", w.args(w.a1));
    EXPECT_NE(assessed.find(R"("localFiles":[{"file":"notes.txt")"), std::string::npos) << assessed;
    EXPECT_NE(assessed.find(R"("dirty":true)"), std::string::npos) << assessed;

    {
      testing_support::LogCapture log;
      EXPECT_EQ(w.call("agent_remove", w.args(w.a1, R"("promoteFiles":["notes.txt"])")), "null")
          << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
    EXPECT_EQ(testing_support::slurp(w.project_dir / "notes.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(w.clone(w.a1)));
    EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{w.a2});

    EXPECT_EQ(w.call("agent_remove", w.args(w.a2, R"("promoteFiles":[])")), "null");
    EXPECT_FALSE(fs::exists(w.project_dir / "scratch.txt"));
    EXPECT_FALSE(fs::exists(w.clone(w.a2)));
    EXPECT_TRUE(w.agents_on_disk().empty());

    EXPECT_EQ(w.call("agent_remove", w.args(w.a2, R"("promoteFiles":[])")), "error: agent not found");
    EXPECT_EQ(w.call("agent_remove", w.args(w.a2)),
              "error: invalid args `promoteFiles` for command `agent_remove`: command agent_remove missing required "
              "key promoteFiles");
    supervision->stop();
  });
}

// A provider process of this program (its hooks settings path on the
// command line) whose agent was removed earlier, still running: the next
// removal ends it; the listed agent's process runs on, and so does one a
// start that recovered an older workspace spared.
TEST(AgentRemoveCommand, ARemovalEndsAProviderProcessOfAnAgentNoLongerListed) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const auto data = kit::data_dir_path(w.world.state->dirs());
    ASSERT_TRUE(data);
    const std::vector<std::string> provider{"/usr/bin/perl", "-e", "sleep 600", "--", "--settings",
                                            (*data / "vantory-hooks-settings.json").string()};
    const std::string earlier = testing_support::own_agent_id("a9");
    // spared by a start whose workspace was recovered without its agent
    const std::string lost = testing_support::own_agent_id("a8");
    fleet::testing::Child spared(provider, w.world.home.path(), {"VANTORY_AGENT_ID=" + lost});
    ASSERT_TRUE(testing_support::eventually(
        [&] { return stray_agents::spare_unlisted_agent_processes(*w.world.state) == 1; }, e2e::kWait));
    // deaf to SIGTERM: ending it takes the sweep its whole grace
    fleet::testing::Child stray(provider, w.world.home.path(), {"VANTORY_AGENT_ID=" + earlier}, true);
    fleet::testing::Child listed(provider, w.world.home.path(), {"VANTORY_AGENT_ID=" + w.a2});
    const auto running = [](const fleet::testing::Child& c) {
      const std::optional<char> state = fleet::proc_state("/proc/" + std::to_string(c.pid()));
      return state && *state != 'Z';
    };
    ASSERT_TRUE(running(stray) && running(listed) && running(spared));

    testing_support::LogCapture log;
    EXPECT_EQ(w.call("agent_remove", w.args(w.a1, R"("promoteFiles":[])")), "null")
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    // the removal answers first; the stray goes after
    EXPECT_TRUE(running(stray));
    EXPECT_TRUE(testing_support::eventually([&] { return !running(stray); }, e2e::kWait));
    EXPECT_TRUE(running(listed));
    EXPECT_TRUE(running(spared));
    EXPECT_TRUE(log.matching("gui.stray_agent_ended agent=" + lost).empty());
    EXPECT_EQ(log.matching("gui.stray_agent_ended agent=" + earlier).size(), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    supervision->stop();
  });
}

// Every file below `root` (its .git too) with its bytes, and every folder.
std::map<std::string, std::string> ar_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_regular_file() ? "file:" + testing_support::slurp(e.path()) : "dir";
  }
  return out;
}

// A record whose clonePath names the project folder (hand-edited or restored)
// or a folder outside the projects folder: the agent goes, the folder stays
// byte for byte, and the answer says it was kept and why.
TEST(AgentRemoveCommand, AClonePathOutsideTheProjectsFolderIsKeptAndTheAnswerSaysSo) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const fs::path elsewhere = w.world.home.path() / "src" / "notes";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "todo.txt") << "keep me\n";
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard.has_value());
      guard->workspace().projects.at(0).agents.at(0).clone_path = w.project_dir.string();
      guard->workspace().projects.at(0).agents.at(1).clone_path = elsewhere.string();
      ASSERT_TRUE(store::save(*guard).has_value());
    }
    const auto project_before = ar_tree(w.project_dir);
    const auto elsewhere_before = ar_tree(elsewhere);

    testing_support::LogCapture log;
    const std::string kept = w.call("agent_remove", w.args(w.a1, R"("promoteFiles":[])"));
    EXPECT_EQ(kept, fmt::format(R"({{"cloneKept":true,"clonePath":"{}","reason":"outsideProjectsFolder","detail":""}})",
                                w.project_dir.string()))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(ar_tree(w.project_dir), project_before);
    EXPECT_EQ(log.matching("WARN clone.removal_refused path=" + w.project_dir.string() +
                           " reason=outsideProjectsFolder").size(), 1u);
    EXPECT_EQ(log.matching("WARN agent_remove.clone_kept agent=" + w.a1).size(), 1u);
    EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{w.a2});

    EXPECT_NE(w.call("agent_remove", w.args(w.a2, R"("promoteFiles":[])")).find(R"("reason":"outsideProjectsFolder")"),
              std::string::npos);
    EXPECT_EQ(ar_tree(elsewhere), elsewhere_before);
    EXPECT_TRUE(w.agents_on_disk().empty());
    supervision->stop();
  });
}

// A record whose clonePath names the project's clone folder (one level below
// the projects folder, where every agent's clone and the spare live): the
// agent goes, but nothing in that folder is deleted; the sibling's own clone
// still goes with its own removal.
TEST(AgentRemoveCommand, AClonePathNamingTheProjectsCloneFolderKeepsEverySiblingClone) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const fs::path project_clones = w.clone(w.a1).parent_path();
    const fs::path spare = project_clones / ".spare-p1";
    fs::create_directories(spare);
    std::ofstream(spare / "README") << "spare\n";
    std::ofstream(w.clone(w.a2) / "draft.txt") << "a2's own work\n";
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard.has_value());
      guard->workspace().projects.at(0).agents.at(0).clone_path = project_clones.string();
      ASSERT_TRUE(store::save(*guard).has_value());
    }
    const auto before = ar_tree(project_clones);

    testing_support::LogCapture log;
    const std::string kept = w.call("agent_remove", w.args(w.a1, R"("promoteFiles":[])"));
    EXPECT_EQ(kept, fmt::format(R"({{"cloneKept":true,"clonePath":"{}","reason":"notAgentClone","detail":""}})",
                                project_clones.string()))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(ar_tree(project_clones), before);
    EXPECT_EQ(log.matching("WARN clone.removal_refused path=" + project_clones.string() + " reason=notAgentClone")
                  .size(),
              1u);
    EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{w.a2});

    EXPECT_EQ(w.call("agent_remove", w.args(w.a2, R"("promoteFiles":["draft.txt"])")), "null");
    EXPECT_FALSE(fs::exists(w.clone(w.a2)));
    EXPECT_TRUE(fs::exists(spare / "README"));
    supervision->stop();
  });
}

// A clone folder that cannot be deleted: the agent is gone, but the answer
// is no plain success: it names the folder kept and the cleanup's reason.
TEST(AgentRemoveCommand, AFolderThatCannotBeDeletedIsAnsweredAsKept) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const fs::path parent = w.clone(w.a1).parent_path();
    struct Unlock {
      fs::path dir;
      ~Unlock() { (void)std::system(("chattr -R -i " + sh_quote(dir) + " >/dev/null 2>&1").c_str()); }
    } unlock{parent};
    std::ofstream(w.clone(w.a1) / "locked.txt") << "x\n";
    ASSERT_TRUE(sh_ok("chattr +i " + sh_quote(w.clone(w.a1) / "locked.txt"))) << "chattr +i needs root and ext4";

    testing_support::LogCapture log;
    const std::string answer = w.call("agent_remove", w.args(w.a1, R"("promoteFiles":[])"));
    EXPECT_NE(answer, "null");
    EXPECT_TRUE(answer.starts_with(fmt::format(R"({{"cloneKept":true,"clonePath":"{}","reason":"interrupted","detail":)",
                                               w.clone(w.a1).string())))
        << answer << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{w.a2});
    bool left = false;  // the tree waits in a trash folder beside the clone
    for (const auto& e : fs::directory_iterator(parent)) {
      left = left || e.path().filename().string().starts_with(".trash-" + w.a1);
    }
    EXPECT_TRUE(left);
    supervision->stop();
  });
}

// Work written after the person was told nothing would be lost refuses the
// removal once nothing can write any more: "workChanged", the clone intact.
TEST(AgentRemoveCommand, WorkWrittenAfterANoLossAnswerRefusesTheRemoval) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const std::string assessed = w.call("agent_close_assessment", w.args(w.a1));
    EXPECT_EQ(assessed.find(R"("case":"onlyLocal")"), std::string::npos) << assessed;
    std::ofstream(w.clone(w.a1) / "later.txt") << "written while the dialog was open\n";

    testing_support::LogCapture log;
    EXPECT_EQ(w.call("agent_remove", w.args(w.a1, R"("promoteFiles":[],"assessedNoLoss":true)")),
              "error: workChanged");
    EXPECT_EQ(log.matching(fmt::format("WARN agent_remove.refused agent={} reason=workChanged detail=reassessed", w.a1))
                  .size(),
              1u);
    EXPECT_EQ(testing_support::slurp(w.clone(w.a1) / "later.txt"), "written while the dialog was open\n");
    EXPECT_EQ(w.agents_on_disk(), (std::vector<std::string>{w.a1, w.a2}));

    // Nothing new in a2's clone: the same check lets it go, a seeded .env it
    // never changed counting as its baseline says, though the person edited
    // the project's copy since.
    std::ofstream(w.clone(w.a2) / ".env") << "A=1\n";
    std::ofstream(w.clone(w.a2) / ".git/info/exclude", std::ios::app) << ".env\n";  // as a project ignores it
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard.has_value());
      guard->workspace().projects.at(0).agents.at(1).baseline_fingerprint.assign(
          ".env", agents::clone::bytes_fingerprint("A=1\n"));
      ASSERT_TRUE(store::save(*guard).has_value());
    }
    std::ofstream(w.project_dir / ".env") << "A=9\n";
    const std::string a2_assessed = w.call("agent_close_assessment", w.args(w.a2));
    EXPECT_NE(a2_assessed.find(R"("localFiles":[])"), std::string::npos) << a2_assessed;
    EXPECT_EQ(w.call("agent_remove", w.args(w.a2, R"("promoteFiles":[],"assessedNoLoss":true)")), "null");
    EXPECT_FALSE(fs::exists(w.clone(w.a2)));
    supervision->stop();
  });
}

// A pending baseline settled: the agent goes by the removal's road (its
// session ended, its processes scanned, its clone deleted by the cleanup).
// Applied, only what the clone changed against its baseline is promoted; a
// .env the person edited in the project since it was seeded is a collision
// that writes nothing and keeps the clone. A host's baseline is not applied.
TEST(AgentRemoveCommand, APendingBaselineIsSettledByTheRemovalsRoad) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const std::string seeded = "A=1\n";
    std::ofstream(w.clone(w.a1) / ".env") << "A=2\n";
    std::ofstream(w.clone(w.a2) / ".env") << "A=3\n";
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard.has_value());
      workspace::Project& p = guard->workspace().projects.at(0);
      for (workspace::Agent& a : p.agents) {
        a.baseline_pending = true;
        a.baseline_fingerprint.assign(".env", agents::clone::bytes_fingerprint(seeded));
      }
      workspace::Agent remote = host_links_test::hl_agent("r1");
      remote.host_id = "h-gone";
      remote.clone_path = "/srv/vb/clones/p1/r1";
      p.agents.push_back(remote);
      ASSERT_TRUE(store::save(*guard).has_value());
    }
    // the person edited the project's .env after a1 and a2 were seeded
    std::ofstream(w.project_dir / ".env") << "A=9\n";
    {
      testing_support::LogCapture log;
      EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a1, R"("apply":true)")),
                R"(error: promotionIncomplete:{"failed":[".env"],"reasons":{".env":"collision"}})");
      EXPECT_EQ(
          log.matching(fmt::format("WARN agent_resolve_baseline.promotion_incomplete agent={} failed=1", w.a1)).size(),
          1u);
    }
    EXPECT_EQ(testing_support::slurp(w.project_dir / ".env"), "A=9\n");
    EXPECT_EQ(testing_support::slurp(w.clone(w.a1) / ".env"), "A=2\n");
    EXPECT_EQ(w.agents_on_disk(), (std::vector<std::string>{w.a1, w.a2, "r1"}));

    // discarded: nothing promoted, the clone deleted through the cleanup
    EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a1, R"("apply":false)")), "null");
    EXPECT_FALSE(fs::exists(w.clone(w.a1)));
    EXPECT_EQ(testing_support::slurp(w.project_dir / ".env"), "A=9\n");

    // the project's .env as seeded again: a2's change is promoted
    std::ofstream(w.project_dir / ".env") << seeded;
    EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a2, R"("apply":true)")), "null");
    EXPECT_EQ(testing_support::slurp(w.project_dir / ".env"), "A=3\n");
    EXPECT_FALSE(fs::exists(w.clone(w.a2)));

    EXPECT_EQ(w.call("agent_resolve_baseline", R"({"projectId":"p1","agentId":"r1","apply":true})"),
              "error: remoteBaselineUnsupported");
    EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{"r1"});
    EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a2, R"("apply":false)")), "error: agent not found");
    supervision->stop();
  });
}

// The baseline buttons carry the person's answer as Remove does: work written
// after a no-loss answer refuses Discard, and Apply (which keeps the clone's
// baseline files) brings a Latin-1 .env and a changed certificate back byte
// for byte before the clone goes.
TEST(AgentRemoveCommand, TheBaselineButtonsLookAgainAndApplyKeepsTheBytes) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const std::string env_seed = "NAME=Jos\xe9\n", env_now = "NAME=Ren\xe9" "e\n";
    const std::string p12_seed("\x30\x82\x00\xff", 4), p12_now("\x30\x82\x01\x00\xfe\x00", 6);
    std::ofstream(w.project_dir / ".env", std::ios::binary) << env_seed;
    std::ofstream(w.project_dir / "cert.p12", std::ios::binary) << p12_seed;
    std::ofstream(w.clone(w.a1) / ".env", std::ios::binary) << env_now;
    std::ofstream(w.clone(w.a1) / "cert.p12", std::ios::binary) << p12_now;
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard.has_value());
      workspace::Project& p = guard->workspace().projects.at(0);
      p.baseline_globs = {".env*", "cert.p12"};
      for (workspace::Agent& a : p.agents) {
        a.baseline_pending = true;
        a.baseline_fingerprint.assign(".env", agents::clone::bytes_fingerprint(env_seed));
        a.baseline_fingerprint.assign("cert.p12", agents::clone::bytes_fingerprint(p12_seed));
      }
      ASSERT_TRUE(store::save(*guard).has_value());
    }
    std::ofstream(w.clone(w.a2) / "later.txt") << "written while the dialog was open\n";
    EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a2, R"("apply":false,"assessedNoLoss":true)")),
              "error: workChanged");
    EXPECT_EQ(testing_support::slurp(w.clone(w.a2) / "later.txt"), "written while the dialog was open\n");

    EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a1, R"("apply":true,"assessedNoLoss":true)")), "null");
    EXPECT_EQ(testing_support::slurp(w.project_dir / ".env"), env_now);
    EXPECT_EQ(testing_support::slurp(w.project_dir / "cert.p12"), p12_now);
    EXPECT_FALSE(fs::exists(w.clone(w.a1)));
    EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{w.a2});
    supervision->stop();
  });
}

// A pending baseline settled with files the person ticked: Apply brings the
// changed .env back (ticked too, its copy finds the baseline's already there)
// and the ticked ignored file byte for byte, and the second look counts both
// as kept; Discard keeps what was ticked and drops the .env.
TEST(AgentRemoveCommand, TheBaselineButtonsKeepTheTickedFiles) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    ArWorld w;
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return w.world.state->local_client()->is_ready(); }, e2e::kWait));
    const std::string seeded = "A=1\n";
    const std::string plan("step 1\r\n\xff\x00 step 2\n", 17);
    std::ofstream(w.project_dir / ".env") << seeded;
    for (const std::string& id : {w.a1, w.a2}) {
      std::ofstream(w.clone(id) / ".git/info/exclude", std::ios::app) << ".env\nnotes/\n";  // as a project ignores them
      fs::create_directories(w.clone(id) / "notes");
      std::ofstream(w.clone(id) / ".env") << (id == w.a1 ? "A=2\n" : "A=3\n");
    }
    std::ofstream(w.clone(w.a1) / "notes/plan.md", std::ios::binary) << plan;
    std::ofstream(w.clone(w.a2) / "notes/todo.md") << "todo\n";
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard.has_value());
      for (workspace::Agent& a : guard->workspace().projects.at(0).agents) {
        a.baseline_pending = true;
        a.baseline_fingerprint.assign(".env", agents::clone::bytes_fingerprint(seeded));
      }
      ASSERT_TRUE(store::save(*guard).has_value());
    }
    const std::string assessed = w.call("agent_close_assessment", w.args(w.a1));
    EXPECT_NE(assessed.find(R"("file":"notes/plan.md")"), std::string::npos) << assessed;

    // unticked, the plan is what Apply would lose
    EXPECT_EQ(w.call("agent_resolve_baseline", w.args(w.a1, R"("apply":true,"promoteFiles":[".env"],"assessedNoLoss":true)")),
              "error: workChanged");
    EXPECT_FALSE(fs::exists(w.project_dir / "notes"));
    EXPECT_EQ(w.call("agent_resolve_baseline",
                     w.args(w.a1, R"("apply":true,"promoteFiles":[".env","notes/plan.md"],"assessedNoLoss":true)")),
              "null");
    EXPECT_EQ(testing_support::slurp(w.project_dir / "notes/plan.md"), plan);
    EXPECT_EQ(testing_support::slurp(w.project_dir / ".env"), "A=2\n");
    EXPECT_FALSE(fs::exists(w.clone(w.a1)));

    EXPECT_EQ(w.call("agent_resolve_baseline",
                     w.args(w.a2, R"("apply":false,"promoteFiles":["notes/todo.md"],"assessedNoLoss":false)")),
              "null");
    EXPECT_EQ(testing_support::slurp(w.project_dir / "notes/todo.md"), "todo\n");
    EXPECT_EQ(testing_support::slurp(w.project_dir / ".env"), "A=2\n");
    EXPECT_FALSE(fs::exists(w.clone(w.a2)));
    EXPECT_TRUE(w.agents_on_disk().empty());
    supervision->stop();
  });
}

}  // namespace
}  // namespace agent_remove_test
