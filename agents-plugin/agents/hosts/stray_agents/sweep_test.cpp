// The sweep over a real plug-in state in a HOME of the test's own, against
// real processes named as providers started with this HOME's hooks settings:
// the process of an agent no stored workspace lists ends, logged once; the
// stored agents', one without an identity and one of another program's
// settings path stay; a workspace that cannot be read ends nothing; the
// processes a start that recovered an older workspace spared run on through
// later sweeps, a record of them that cannot be read spares every one for
// that sweep only, and a start that cannot lock it leaves it to the next sweep.
#include "agents-plugin/agents/hosts/stray_agents/sweep.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/fleet/test_children.hpp"
#include "kit/dirs.hpp"
#include "testing/agent_ids.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace stray_agents {
namespace {

namespace fs = std::filesystem;
using fleet::testing::Child;
using testing_support::LogCapture;

std::vector<std::string> provider(const std::string& settings) {
  return {"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings};
}

bool ended(const Child& c) {
  const std::optional<char> state = fleet::proc_state("/proc/" + std::to_string(c.pid()));
  return !state || *state == 'Z';
}

workspace::Workspace listing(const std::vector<std::string>& agents, const std::string& path) {
  workspace::Project p;
  p.id = "p1";
  p.path = path;
  for (const std::string& id : agents) {
    workspace::Agent a;
    a.id = id;
    p.agents.push_back(a);
  }
  workspace::Workspace ws;
  ws.projects.push_back(p);
  return ws;
}

void store_at(const fs::path& file, const workspace::Workspace& ws) {
  const auto text = workspace_codec::encode(ws);
  ASSERT_TRUE(text) << text.error();
  fs::create_directories(file.parent_path());
  testing_support::spill(file, *text);
}

std::vector<std::string> lines_with(const LogCapture& log, std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.find(word) != std::string::npos) out.push_back(line);
  }
  return out;
}

struct Sweep {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::string settings;

  Sweep() {
    app.manage(state);
    const auto data = kit::data_dir_path(state->dirs());
    EXPECT_TRUE(data);
    if (data) settings = (*data / "vantory-hooks-settings.json").string();
  }
  fs::path file() const { return state->workspace_file(); }
  fs::path backup() const { return store::backup_path().value_or(fs::path()); }
  fs::path record() const { return fs::path(settings).parent_path() / std::string(kSparedName); }

  // Sweeps until `want` processes were ended or 20 s passed: a child's
  // command line is the provider's once its spawn is done.
  std::size_t sweep_until(std::size_t want) {
    const SweepEnv env{"/proc", std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
    std::size_t count = 0;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count < want && std::chrono::steady_clock::now() < by) count += end_unlisted_agent_processes(*state, env);
    return count;
  }
  // Sweeps, each ending nothing, until `log` has a line holding `word` or
  // 20 s passed: a sweep says what it did once it sees the process.
  void sweep_until_said(const LogCapture& log, std::string_view word, const SweepEnv& env) {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_with(log, word).empty() && std::chrono::steady_clock::now() < by)
      EXPECT_EQ(end_unlisted_agent_processes(*state, env), 0u);
  }
  // The same for the recording of a start that did not read the workspace whole.
  std::size_t spare_until(std::size_t want) {
    std::size_t count = 0;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count < want && std::chrono::steady_clock::now() < by) count += spare_unlisted_agent_processes(*state);
    return count;
  }
};

TEST(StrayAgents, OnlyTheProcessOfAnAgentNoStoredWorkspaceListsIsEndedAndLoggedOnce) {
  Sweep s;
  const std::string kept = testing_support::own_agent_id("kept");
  const std::string peer = testing_support::own_agent_id("peer");
  const std::string gone = testing_support::own_agent_id("gone");
  // this instance's memory lists the kept agent only; another instance of
  // the HOME has just stored the one it added
  s.state->store().workspace.lock()->projects = listing({kept}, s.home.path().string()).projects;
  store_at(s.file(), listing({kept, peer}, s.home.path().string()));
  store_at(s.backup(), listing({kept, peer}, s.home.path().string()));

  Child listed(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + kept});
  Child added(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + peer});
  Child removed(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + gone});
  Child nameless(provider(s.settings), s.home.path());
  Child elsewhere(provider("/elsewhere/vantory-hooks-settings.json"), s.home.path(), {"VANTORY_AGENT_ID=" + gone});
  // another HOME whose path ends with this one's
  Child longer(provider("/x" + s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + gone});
  for (const Child* c : {&listed, &added, &removed, &nameless, &elsewhere, &longer}) ASSERT_TRUE(c->started());

  LogCapture log;
  EXPECT_EQ(s.sweep_until(1), 1u);
  EXPECT_TRUE(ended(removed));
  for (const Child* c : {&listed, &added, &nameless, &elsewhere, &longer}) EXPECT_FALSE(ended(*c)) << c->pid();
  EXPECT_EQ(end_unlisted_agent_processes(*s.state, SweepEnv{"/proc", std::chrono::milliseconds(500)}), 0u);

  const std::vector<std::string> said = lines_with(log, "gui.stray_agent_ended");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].ends_with(" INFO gui.stray_agent_ended agent=" + gone + " pid=" + std::to_string(removed.pid())))
      << said[0];
}

// A stored workspace that is there but cannot be read whole might list any
// agent: nothing is ended, and the sweep says why.
TEST(StrayAgents, AWorkspaceThatCannotBeReadWholeEndsNothing) {
  struct Case {
    const char* name;
    std::function<void(const Sweep&)> place;
    const char* reason;
  };
  const auto folder_at = [](const fs::path& p) {
    fs::remove(p);
    fs::create_directories(p);
  };
  const auto fifo_at = [](const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  const Case cases[] = {
      {"a folder at agents.json", [&](const Sweep& s) { folder_at(s.file()); }, "fileUnreadable"},
      {"a FIFO at agents.json", [&](const Sweep& s) { fifo_at(s.file()); }, "fileUnreadable"},
      {"agents.json not JSON", [](const Sweep& s) { testing_support::spill(s.file(), "{\"projects\": ["); },
       "fileUndecodable"},
      {"a folder at the backup", [&](const Sweep& s) { folder_at(s.backup()); }, "fileUnreadable"},
      {"the store's backend undecided", [](const Sweep& s) { s.state->store().store.open_gate(); }, "storeUndecided"},
      // moved into an engine's store that is not the backend here: what it
      // holds now is not in the file
      {"agents.json stamped, the file the backend",
       [](const Sweep& s) {
         testing_support::spill(s.file(), R"({"schemaVersion":2,"migratedTo":{"engineId":"e1"},"projects":[]})");
       },
       "workspaceInEngine"},
      {"the workspace read-only",
       [](const Sweep& s) { s.state->store().store.set_read_only_reason("workspaceUnreadable"); }, "readOnly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sweep s;
    const std::string gone = testing_support::own_agent_id("gone");
    store_at(s.file(), listing({}, s.home.path().string()));
    store_at(s.backup(), listing({}, s.home.path().string()));
    c.place(s);
    Child removed(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + gone});
    ASSERT_TRUE(removed.started());
    LogCapture log;
    // the sweep says it skipped once it sees the process
    const SweepEnv env{"/proc", std::chrono::milliseconds(500), std::chrono::milliseconds(300)};
    s.sweep_until_said(log, "gui.stray_sweep_skipped", env);
    EXPECT_FALSE(ended(removed));
    const std::vector<std::string> said = lines_with(log, "gui.stray_sweep_skipped");
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said[0].ends_with(std::string("reason=") + c.reason)) << said[0];
    EXPECT_TRUE(lines_with(log, "gui.stray_agent_ended").empty());
  }
}

// The record's entry of one process, as written.
std::string entry(const std::string& agent, const Child& c) {
  return "{\"agent\":\"" + agent + "\",\"pid\":" + std::to_string(c.pid()) + ",";
}

// A start recovered a backup made before `lost` and `went` were added: it
// spares and records their processes; the later sweeps (a whole start's, a
// removal's) end none of them while it runs, the record drops the one that
// went, and an agent of the recovered workspace removed since is ended.
TEST(StrayAgents, TheProcessesARecoveredStartSparedRunOnThroughLaterSweepsAndOnlyARemovedAgentsIsEnded) {
  Sweep s;
  const std::string kept = testing_support::own_agent_id("kept");
  const std::string later = testing_support::own_agent_id("later");
  const std::string lost = testing_support::own_agent_id("lost");
  const std::string went = testing_support::own_agent_id("went");
  // the recovered workspace, in memory and rewritten over agents.json
  const workspace::Workspace recovered = listing({kept, later}, s.home.path().string());
  s.state->store().workspace.lock()->projects = recovered.projects;
  store_at(s.file(), recovered);
  store_at(s.backup(), recovered);

  Child of_kept(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + kept});
  Child of_later(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + later});
  Child of_lost(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + lost});
  auto of_went = std::make_unique<Child>(provider(s.settings), s.home.path(),
                                         std::vector<std::string>{"VANTORY_AGENT_ID=" + went});
  for (const Child* c : {&of_kept, &of_later, &of_lost, of_went.get()}) ASSERT_TRUE(c->started());
  const std::uint32_t went_pid = of_went->pid();

  LogCapture log;
  ASSERT_EQ(s.spare_until(2), 2u);
  EXPECT_EQ(spare_unlisted_agent_processes(*s.state), 0u) << "recorded once";
  const std::vector<std::string> said = lines_with(log, "gui.stray_spared agent=");
  ASSERT_EQ(said.size(), 2u);
  for (const auto& [agent, pid] : {std::pair{lost, of_lost.pid()}, std::pair{went, went_pid}}) {
    const std::string line = " INFO gui.stray_spared agent=" + agent + " pid=" + std::to_string(pid) + " reason=recovered";
    EXPECT_TRUE(said[0].ends_with(line) || said[1].ends_with(line)) << line;
  }
  std::string text = testing_support::slurp(s.record());
  EXPECT_NE(text.find(entry(lost, of_lost)), std::string::npos) << text;
  EXPECT_NE(text.find(entry(went, *of_went)), std::string::npos) << text;
  EXPECT_EQ(text.find(kept), std::string::npos) << text;

  // the next start, whole: nothing the record names is ended
  const SweepEnv env{"/proc", std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
  EXPECT_EQ(end_unlisted_agent_processes(*s.state, env), 0u);
  for (const Child* c : {&of_kept, &of_later, &of_lost, of_went.get()}) EXPECT_FALSE(ended(*c)) << c->pid();

  // one of them ends by itself: the record drops it
  of_went.reset();
  EXPECT_EQ(end_unlisted_agent_processes(*s.state, env), 0u);
  text = testing_support::slurp(s.record());
  EXPECT_NE(text.find(entry(lost, of_lost)), std::string::npos) << text;
  EXPECT_EQ(text.find(went), std::string::npos) << text;

  // the person removes an agent the recovered workspace lists
  const workspace::Workspace removed = listing({kept}, s.home.path().string());
  s.state->store().workspace.lock()->projects = removed.projects;
  store_at(s.file(), removed);
  store_at(s.backup(), removed);
  EXPECT_EQ(s.sweep_until(1), 1u);
  EXPECT_TRUE(ended(of_later));
  EXPECT_FALSE(ended(of_kept));
  EXPECT_FALSE(ended(of_lost));
  const std::vector<std::string> gone = lines_with(log, "gui.stray_agent_ended");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].ends_with(" agent=" + later + " pid=" + std::to_string(of_later.pid()))) << gone[0];
  EXPECT_NE(testing_support::slurp(s.record()).find(entry(lost, of_lost)), std::string::npos);
}

// A record that cannot be read or decoded might name any process: the sweep
// ends nothing and spares every stray it sees, for that sweep only. The
// record is left as it is (written with the strays, it would spare a removed
// agent's process for good), and the first sweep that reads a record again
// ends the stray.
TEST(StrayAgents, ARecordOfSparedProcessesThatCannotBeReadSparesEveryMarkedProcessForThatSweepOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  const Case cases[] = {
      {"a folder at the record", [](const fs::path& p) { fs::create_directories(p); }},
      {"a FIFO at the record", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"not JSON", [](const fs::path& p) { testing_support::spill(p, "{\"spared\": ["); }},
      {"an entry without its start time",
       [](const fs::path& p) { testing_support::spill(p, R"({"spared":[{"agent":"a1","pid":12}]})"); }},
      {"a pid that is no number",
       [](const fs::path& p) { testing_support::spill(p, R"({"spared":[{"agent":"a1","pid":"12","started":3}]})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sweep s;
    const std::string gone = testing_support::own_agent_id("gone");
    store_at(s.file(), listing({}, s.home.path().string()));
    store_at(s.backup(), listing({}, s.home.path().string()));
    c.place(s.record());
    const fs::file_type kind = fs::symlink_status(s.record()).type();
    const std::string text = kind == fs::file_type::regular ? testing_support::slurp(s.record()) : std::string();
    const auto as_placed = [&] {
      return fs::symlink_status(s.record()).type() == kind &&
             (kind != fs::file_type::regular || testing_support::slurp(s.record()) == text);
    };
    Child removed(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + gone});
    ASSERT_TRUE(removed.started());
    LogCapture log;
    const std::string spared =
        " INFO gui.stray_spared agent=" + gone + " pid=" + std::to_string(removed.pid()) + " reason=sparedUnreadable";
    const SweepEnv env{"/proc", std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
    s.sweep_until_said(log, "gui.stray_spared agent=", env);
    const std::vector<std::string> said = lines_with(log, "gui.stray_spared agent=");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].ends_with(spared)) << said[0];
    EXPECT_EQ(lines_with(log, "gui.stray_sweep_skipped").size(), 1u);
    EXPECT_TRUE(as_placed()) << "the record was written over";
    // the next sweep finds it so again, and spares the stray again
    EXPECT_EQ(end_unlisted_agent_processes(*s.state, env), 0u);
    EXPECT_FALSE(ended(removed));
    EXPECT_EQ(lines_with(log, "gui.stray_sweep_skipped").size(), 2u);
    EXPECT_TRUE(as_placed());
    EXPECT_TRUE(lines_with(log, "gui.stray_agent_ended").empty());
    // another instance writes a record that can be read: the removed agent's
    // process is ended
    fs::remove_all(s.record());
    testing_support::spill(s.record(), R"({"spared":[]})");
    EXPECT_EQ(s.sweep_until(1), 1u);
    EXPECT_TRUE(ended(removed));
  }
}

// A start that cannot have the record's lock (another instance is changing
// it) writes nothing: written without the lock, what this start adds would
// be lost under the other's write, or what the other adds under this one's.
// The next sweep records the spared process and ends nothing.
TEST(StrayAgents, AStartThatCannotLockTheRecordLeavesItAndTheNextSweepRecordsWhatItSpared) {
  Sweep s;
  const testing_support::EnvGuard wait("LOCK_WAIT_MS", "100");
  const std::string kept = testing_support::own_agent_id("kept");
  const std::string lost = testing_support::own_agent_id("lost");
  const workspace::Workspace recovered = listing({kept}, s.home.path().string());
  s.state->store().workspace.lock()->projects = recovered.projects;
  store_at(s.file(), recovered);
  store_at(s.backup(), recovered);
  Child of_kept(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + kept});
  Child of_lost(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + lost});
  ASSERT_TRUE(of_kept.started() && of_lost.started());
  // an entry of a process that is gone, which the other instance drops
  const std::string read_by_them = R"({"spared":[{"agent":"old","pid":1,"started":1}]})";
  testing_support::spill(s.record(), read_by_them);
  fs::path lock = s.record();
  lock += ".lock";
  testing_support::FlockHolder holder(lock, std::chrono::seconds(30));
  ASSERT_TRUE(holder.held());

  LogCapture log;
  ASSERT_EQ(s.spare_until(1), 1u);
  const std::vector<std::string> said = lines_with(log, "gui.stray_spared agent=");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].ends_with(" agent=" + lost + " pid=" + std::to_string(of_lost.pid()) + " reason=recovered"))
      << said[0];
  EXPECT_EQ(testing_support::slurp(s.record()), read_by_them) << "written without the lock";
  // the other instance's change lands, and it lets go
  testing_support::spill(s.record(), R"({"spared":[]})");
  holder.release();

  // the next sweep (a removal's): the spared process is recorded and runs on
  const SweepEnv env{"/proc", std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
  EXPECT_EQ(end_unlisted_agent_processes(*s.state, env), 0u);
  EXPECT_NE(testing_support::slurp(s.record()).find(entry(lost, of_lost)), std::string::npos);
  EXPECT_EQ(end_unlisted_agent_processes(*s.state, env), 0u);
  EXPECT_FALSE(ended(of_lost));
  EXPECT_FALSE(ended(of_kept));
  EXPECT_TRUE(lines_with(log, "gui.stray_agent_ended").empty());
}

// Another instance holds the record's lock past the wait (it may be adding
// to it this moment): the sweep ends nothing and says why; once let go, the
// stray is ended.
TEST(StrayAgents, ARecordAnotherInstanceHoldsLockedEndsNothingUntilLetGo) {
  Sweep s;
  const testing_support::EnvGuard wait("LOCK_WAIT_MS", "100");
  const std::string gone = testing_support::own_agent_id("gone");
  store_at(s.file(), listing({}, s.home.path().string()));
  store_at(s.backup(), listing({}, s.home.path().string()));
  Child removed(provider(s.settings), s.home.path(), {"VANTORY_AGENT_ID=" + gone});
  ASSERT_TRUE(removed.started());
  fs::path lock = s.record();
  lock += ".lock";
  testing_support::FlockHolder holder(lock, std::chrono::seconds(30));
  ASSERT_TRUE(holder.held());
  LogCapture log;
  const SweepEnv env{"/proc", std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
  s.sweep_until_said(log, "gui.stray_sweep_skipped", env);
  const std::vector<std::string> said = lines_with(log, "gui.stray_sweep_skipped");
  ASSERT_FALSE(said.empty());
  EXPECT_TRUE(said[0].ends_with("reason=sparedLocked")) << said[0];
  EXPECT_FALSE(ended(removed));
  holder.release();
  EXPECT_EQ(s.sweep_until(1), 1u);
  EXPECT_TRUE(ended(removed));
}

}  // namespace
}  // namespace stray_agents
