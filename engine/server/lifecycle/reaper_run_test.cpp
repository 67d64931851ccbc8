// The reaper with real children: a child whose working directory is removed is
// reaped (and its tree swept), one that ignores SIGTERM is killed, one that
// outlives SIGKILL stays unconfirmed; the child ledger is kept in step and its
// orphans retried; an abandoned engine reaps its children and asks to exit.
#include "engine/server/lifecycle/reaper_run.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/child/child_test_support.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/reaper/ledger.hpp"
#include "engine/reaper/reaper_test_support.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/test_support.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::ChildPtr;
using testing_support::eventually;
using testing_support::running;
using testing_support::slurp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Refuses every signal to the child's own process, as a process stuck where
// no signal reaches it would behave.
class DeafChild : public child::SignalFilter {
 public:
  // Both arguments are ignored, so SIGTERM and SIGKILL are refused alike and a reaping runs
  // through both of its waits. The filter only governs signals sent through the child handle; the
  // plain kill in TearDown bypasses it.
  bool may_signal(std::uint32_t, int) override { return false; }
};

// Short enough for a test, yet a child that ignores everything still costs about 4 s: the 2 s kill
// grace, then the 2 s kill wait.
reaper::RunOptions quick() {
  reaper::RunOptions options;
  // Under one second, so the start line counts it as tick_s=0 in whole seconds; the abandonment
  // test expects exactly that.
  options.tick = 100ms;
  // Appears as kill_grace_s=2 in the start line the abandonment test checks, so the two must
  // change together.
  options.kill_grace = 2000ms;
  options.kill_wait = 2s;
  options.sweep.grace = 2000ms;
  return options;
}

class Reaper : public reaper_test::Trees {
 protected:
  void SetUp() override {
    Trees::SetUp();
    // The release code takes its io_context from here. Without one, spawn_child_release starts
    // nothing and the release counts as unconfirmed.
    shared->io.fill(&run.io);
  }
  void TearDown() override {
    // Each child's group goes while its exit watcher still runs (a reaped
    // pid may be another process's now); what is left of their trees is the
    // base fixture's reaper's.
    for (const ChildPtr& child : children_) {
      child->reaped->with([&](const bool& reaped) {
        // The negative pid addresses the whole process group, so a background sleep in the child's
        // group goes along with the shell.
        if (!reaped) ::kill(-static_cast<pid_t>(child->pid), SIGKILL);
      });
      // The reaped flag is set from the exit watcher, so this has to be waited for before the base
      // teardown runs.
      EXPECT_TRUE(eventually([&] { return child->reaped->copy(); }, 10s)) << child->agent_id;
    }
    Trees::TearDown();
  }

  // A real child running `bash -c script` in `cwd`, entered in the agent table.
  ChildPtr start(const std::string& agent, const std::string& script, const fs::path& cwd,
                 std::shared_ptr<child::SignalFilter> filter = {}) {
    child::SpawnRequest request;
    request.agent_id = agent;
    request.argv = {"/bin/bash", "-c", script};
    request.cwd = cwd.string();
    child::ChildConfig config;
    config.signal_filter = std::move(filter);
    auto spawned = child::spawn(run.io, std::move(request), std::move(config));
    // The ASSERT macros need a function returning void, so the failure is recorded here and a null
    // handle is returned by hand. The error is only read when the spawn failed.
    EXPECT_TRUE(spawned) << spawned.error().chain();
    if (!spawned) return nullptr;
    ChildPtr child = *spawned;
    // Kept apart from the agent table because a reaping takes the child out of that table, while
    // TearDown must still find it.
    children_.push_back(child);
    shared->agents.with([&](auto& agents) { agents[agent] = child; });
    return child;
  }
  // Waits until the child has `n` descendants; gives their pids.
  std::vector<std::uint32_t> descendants(const ChildPtr& child, std::size_t n) {
    const std::uint32_t root = child->pid;
    proctree::Snapshot below;
    // The shell starts its background process some time after spawn has returned, so one reading
    // could come too early. Each poll overwrites the snapshot, and the last one read supplies the
    // pids.
    EXPECT_TRUE(eventually([&] {
      below = proctree::Snapshot::read(std::span<const std::uint32_t>(&root, 1));
      return below.size() >= n;
    }));
    std::vector<std::uint32_t> out;
    for (const proctree::Proc& row : below.rows()) out.push_back(row.pid);
    return out;
  }
  // Collects the ids into a set, so comparisons do not depend on the table's order.
  std::set<std::string> agents() const {
    std::set<std::string> out;
    shared->agents.with([&](const auto& table) {
      for (const auto& [id, child] : table) out.insert(id);
    });
    return out;
  }
  // Runs one tick on the io_context and blocks the test thread until it has finished, so callers
  // can check results without polling. An exception leaving the tick is rethrown by get().
  void run_tick(reaper::RunOptions options = quick()) {
    asio::co_spawn(run.io, reaper::tick(shared, options), asio::use_future).get();
  }

  // Declared before the shared state and so destroyed after it, since that state holds a pointer
  // to this object's io_context.
  child_test::IoRunner run;
  std::shared_ptr<server::Shared> shared = server_test::make_shared_state();
  testing_support::TempDir dir;
  testing_support::LogCapture logs;

 private:
  std::vector<ChildPtr> children_;
};

TEST_F(Reaper, ChildrenWhoseDirectoryIsGoneAreReapedWithTheirTrees) {
  const fs::path gone_a = dir.path() / "a";
  const fs::path gone_b = dir.path() / "b";
  fs::create_directories(gone_a);
  fs::create_directories(gone_b);
  // An agent id from outside may hold anything; it is escaped in every line.
  const std::string odd = "a1\nINFO corrald.forged x=1";
  // The shell stays as the parent of one sleep, giving a tree of one descendant. With exec, as for
  // a3, sleep replaces the shell and there is no descendant.
  const ChildPtr plain = start(odd, "sleep 300 & wait", gone_a);
  // An ignored signal stays ignored across fork and exec, so the sleep ignores SIGTERM as well.
  // That is why both the reaping and the sweep of a2 are expected to end with sigkill.
  const ChildPtr stubborn = start("a2", "trap '' TERM; sleep 300 & wait", gone_b);
  const ChildPtr kept = start("a3", "exec sleep 300", dir.path());
  // No process is started for this entry; its absence after the tick checks the step that drops
  // ended children.
  shared->agents.with([](auto& agents) { agents["dead"] = server_test::make_child("dead", false); });
  // Read before the tick, because a dead parent no longer leads to its descendants. Waiting for
  // the sleep also makes sure that the reaper's own photograph contains it, as tree=1 requires.
  const std::vector<std::uint32_t> plain_tree = descendants(plain, 1);
  const std::vector<std::uint32_t> stubborn_tree = descendants(stubborn, 1);
  fs::remove_all(gone_a);
  fs::remove_all(gone_b);
  logs.take();

  run_tick();

  EXPECT_EQ(agents(), (std::set<std::string>{"a3"}));
  EXPECT_TRUE(all_ended({plain->pid, plain_tree[0], stubborn->pid, stubborn_tree[0]}));
  EXPECT_TRUE(running(kept->pid));
  const std::string a1 = enginelog::value(odd);
  const std::string p1 = std::to_string(plain->pid);
  const std::string p2 = std::to_string(stubborn->pid);
  const std::vector<std::string> events = logs.events();
  // The shell has already been reaped when its tree is swept, so tree=1 and pids=1 count the sleep
  // alone.
  const std::vector<std::string> want = {
      "WARN corrald.child_reaping agent=" + a1 + " pid=" + p1 + " reason=cwdGone",
      "WARN corrald.child_reaped agent=" + a1 + " pid=" + p1 + " reason=cwdGone outcome=sigterm",
      "INFO corrald.child_tree_swept agent=" + a1 + " pid=" + p1 + " cause=reap tree=1 groups=0 pids=1 outcome=sigterm",
      "WARN corrald.child_reaping agent=a2 pid=" + p2 + " reason=cwdGone",
      "WARN corrald.child_reaped agent=a2 pid=" + p2 + " reason=cwdGone outcome=sigkill",
      "INFO corrald.child_tree_swept agent=a2 pid=" + p2 + " cause=reap tree=1 groups=0 pids=1 outcome=sigkill",
  };
  // Checks presence only: neither the order of the lines nor the absence of others is tested.
  for (const std::string& line : want) EXPECT_THAT(events, Contains(line));
  // The expected lines use the engine's own escaping, so this is the independent check that the
  // newline in the odd id never splits a line.
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(Reaper, AChildThatOutlivesSigkillStaysUnconfirmedWithItsTree) {
  const fs::path gone = dir.path() / "gone";
  fs::create_directories(gone);
  const ChildPtr deaf = start("a1", "sleep 300 & wait", gone, std::make_shared<DeafChild>());
  const std::vector<std::uint32_t> tree = descendants(deaf, 1);
  fs::remove_all(gone);
  logs.take();

  run_tick();

  EXPECT_THAT(agents(), IsEmpty());
  const std::vector<ChildPtr> unconfirmed = server::releasing_snapshot(*shared);
  ASSERT_EQ(unconfirmed.size(), 1u);
  // Compares handles, not pids, just as the unconfirmed list does when entries are added or
  // dropped.
  EXPECT_EQ(unconfirmed[0], deaf);
  // Its tree is remembered for the release that retries it; nothing was swept.
  const std::optional<proctree::Snapshot> remembered = deaf->tree_snapshot->copy();
  ASSERT_TRUE(remembered);
  ASSERT_EQ(remembered->size(), 1u);
  EXPECT_EQ(remembered->rows()[0].pid, tree[0]);
  // The filter covers only the child's own process, so the sleep could have been signalled; that
  // it still runs shows the sweep was skipped.
  EXPECT_TRUE(running(tree[0]));
  EXPECT_THAT(logs.events(),
              Contains("WARN corrald.child_reaped agent=a1 pid=" + std::to_string(deaf->pid) +
                       " reason=cwdGone outcome=survived"));
  EXPECT_TRUE(logs.matching("child_tree_swept").empty());
}

TEST_F(Reaper, NothingHappensWhileTheEngineRetires) {
  const fs::path gone = dir.path() / "gone";
  fs::create_directories(gone);
  const ChildPtr child = start("a1", "exec sleep 300", gone);
  fs::remove_all(gone);
  // The missing directory would normally get this child reaped, so its survival can only come from
  // this flag.
  shared->retiring.store(true);
  run_tick();
  EXPECT_EQ(agents(), (std::set<std::string>{"a1"}));
  EXPECT_TRUE(running(child->pid));
  // The shared beginning of child_reaping and child_reaped covers both events in one check.
  EXPECT_TRUE(logs.matching("child_reap").empty());
}

TEST_F(Reaper, TheLedgerFollowsTheChildrenAndItsOrphansAreRetried) {
  const fs::path path = dir.path() / "runtime" / "children-9";
  // A shell and its sleep, two processes, which the retry line below counts as reaped=2.
  const pid_t orphan = tree("sleep 300 & wait", 1);
  const std::vector<std::uint32_t> orphan_tree = members_of(orphan);
  const pid_t stale = tree("exec sleep 300", 0);  // recorded once, no longer the engine's
  auto ledger = std::make_shared<reaper::ChildLedger>(path, std::vector<reaper::LedgerEntry>{entry(orphan)});
  shared->child_ledger.fill(ledger);
  const ChildPtr child = start("a1", "exec sleep 300", dir.path());
  ledger->record(child->pid);
  // Recorded without an entry in the agent table, so keeping the ledger in step must remove it,
  // whereas the orphan given to the constructor is retried.
  ledger->record(static_cast<std::uint32_t>(stale));

  run_tick();

  EXPECT_TRUE(all_ended(orphan_tree));
  EXPECT_TRUE(running(static_cast<std::uint32_t>(stale)));  // dropped from the ledger, not signalled
  // One line of pid, tab and start value is left: the orphan went once it was reaped, the stale
  // pid because no child matches it. The start value is looked up now, so the child must still be
  // running.
  EXPECT_EQ(slurp(path), std::to_string(child->pid) + "\t" + entry(static_cast<pid_t>(child->pid)).start + "\n");
  EXPECT_THAT(logs.events(), Contains("INFO corrald.orphan_retry reaped=2 retained=0 outcome=sigterm"));
}

TEST_F(Reaper, AnAbandonedDevEngineReapsItsChildrenAndExitsByItself) {
  server_test::ScopedEnv flavor("CORRALD_FLAVOR", "dev");
  server_test::ScopedEnv grace("CORRALD_ABANDON_SECS", "1");
  const ChildPtr idle = start("a1", "exec sleep 300", dir.path());
  // Five seconds idle against a grace of one makes the first tick decide, without the test having
  // to wait.
  shared->idle_since.set(std::chrono::steady_clock::now() - 5s);

  // The loop never returns by itself, so a future would never become ready; the test watches for
  // the raised shutdown instead.
  asio::co_spawn(run.io, reaper::run(shared, quick()), asio::detached);
  ASSERT_TRUE(eventually([&] { return server::shutdown_raised(*shared); }, 10s)) << ::testing::PrintToString(logs.events());

  EXPECT_EQ(server::recorded_exit_reason(*shared), server::ExitReason::abandoned);
  // Needs no polling, because the children are reaped before the shutdown is raised.
  EXPECT_TRUE(all_ended({idle->pid}));
  EXPECT_THAT(agents(), IsEmpty());
  const std::vector<std::string> events = logs.events();
  EXPECT_THAT(events, Contains("INFO corrald.reaper_start tick_s=0 abandon_grace_s=1 kill_grace_s=2"));
  // A pattern, since uptime and idle time depend on the machine; idle_s starts at the 5 s set
  // above and leaves room for a slow run.
  EXPECT_THAT(events, Contains(::testing::MatchesRegex(
                          "WARN corrald\\.daemon_abandoned reason=abandoned uptime_s=[0-9]+ idle_s=[5-9] children=1 "
                          "flavor=dev")));
  EXPECT_THAT(events, Contains("WARN corrald.child_reaped agent=a1 pid=" + std::to_string(idle->pid) +
                               " reason=abandoned outcome=sigterm"));
  // What main does on the wake-up: the planned exit with the recorded reason.
  EXPECT_EQ(server::exit_with(*shared), 0);
  EXPECT_THAT(logs.events(), Contains("INFO corrald.exit_deliberate reason=abandoned code=0"));
}

// Every row has been idle for 120 s against a 60 s grace, so idle time never holds back an exit;
// flavour, role, clients and busy children decide. A host is exempt from abandonment but still
// exits when its launcher is missing.
TEST_F(Reaper, AbandonmentDecisions) {
  struct Case {
    const char* name;
    std::optional<std::string> flavor;
    std::optional<std::string> role;
    std::uint64_t clients;
    bool busy;
    bool launcher_gone;
    std::optional<server::ExitReason> want;
  } cases[] = {
      {"dev", "dev", std::nullopt, 0, false, false, server::ExitReason::abandoned},
      {"devpeer", "devpeer", std::nullopt, 0, false, false, server::ExitReason::abandoned},
      {"a client is connected", "dev", std::nullopt, 1, false, false, std::nullopt},
      {"a child is busy", "dev", std::nullopt, 0, true, false, std::nullopt},
      {"a host", "dev", "host", 0, false, false, std::nullopt},
      {"a host whose launcher is gone", "dev", "host", 0, false, true, server::ExitReason::binary_gone},
      {"another flavour", "channels", std::nullopt, 0, false, false, std::nullopt},
      {"no flavour", std::nullopt, std::nullopt, 0, false, false, std::nullopt},
  };
  server_test::ScopedEnv grace("CORRALD_ABANDON_SECS", "60");
  for (const Case& c : cases) {
    server_test::ScopedEnv flavor("CORRALD_FLAVOR", c.flavor);
    server_test::ScopedEnv role("CORRALD_ROLE", c.role);
    const std::string launcher = c.launcher_gone ? (dir.path() / "launcher-gone").string() : "/bin/sh";
    // A fresh state for each row, as a recorded exit reason or raised shutdown would carry over
    // into the next.
    auto state = server_test::make_shared_state(c.role, {}, launcher);
    state->io.fill(&run.io);
    state->idle_since.set(std::chrono::steady_clock::now() - 2min);
    state->connections.store(c.clients);
    if (c.busy) {
      ChildPtr busy = server_test::make_child("busy", true, true);
      // An existing directory, so that the child is not reaped as cwdGone before its being busy
      // can count.
      busy->cwd = dir.path().string();
      state->agents.with([&](auto& a) { a["busy"] = busy; });
    }
    asio::co_spawn(run.io, reaper::tick(state, quick()), asio::use_future).get();
    EXPECT_EQ(server::recorded_exit_reason(*state), c.want) << c.name;
    // A row that expects no reason must also leave the shutdown unraised.
    EXPECT_EQ(server::shutdown_raised(*state), c.want.has_value()) << c.name;
    state->agents.with([](auto& a) { a.clear(); });
  }
}

}  // namespace
