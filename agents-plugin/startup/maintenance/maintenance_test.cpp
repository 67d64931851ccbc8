// The start-up sweep over a real tree in a temporary HOME: stale and live
// scratch folders (a dead and a live owner), spares of kept, removed and
// newly added projects, clone folders in use and orphaned, a spare's caches
// pruned against the project, links, a project folder with only .DS_Store.
#include "agents-plugin/startup/maintenance/maintenance.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace maintenance {
namespace {

namespace fs = std::filesystem;
using testing_support::spill;

// A project tree in a temporary HOME whose entries stand for the different branches of the sweep.
// Members are initialised in the order written, so home must stay ahead of the paths built on it,
// and dead and live are ready when the constructor puts them into names like ".trash-<pid>-1",
// where the number tells the sweep whether the owner still runs.
struct Tree {
  store_testing::Home home;
  fs::path root = home.path() / ".vantory" / "projects";
  fs::path outside = home.path() / "outside";
  fs::path source = home.path() / "src" / "keep";
  std::string dead = std::to_string(testing_support::dead_pid());
  // The test's own process is certain to be running during the sweep, so its staging folder has a
  // live owner.
  std::string live = std::to_string(::getpid());
  fs::path a = root / "proj-a";
  fs::path b = root / "proj-b";

  Tree() {
    // A dead staging folder lies inside a live one, and the same kind of trash lies both directly
    // in clone-live and below its node_modules, which shows how far down the inner sweep goes.
    for (const fs::path& dir :
         {a / (".trash-" + dead + "-1"), a / (".building-" + live + "-2") / (".building-" + dead + "-3"),
          a / ".spare-gone", a / ".spare-added", a / ".spare-bad_key", a / "clone-live" / (".trash-" + dead + "-4"),
          a / "clone-live" / "node_modules" / (".trash-" + dead + "-5"), a / "clone-orphan",
          a / ".spare-keep" / "target", a / ".spare-keep" / "app" / ".next", b, outside / "precious",
          source / "app" / ".next"})
      fs::create_directories(dir);
    spill(a / ".spare-keep" / "target" / "x.o", "x");
    spill(a / "notes.txt", "a file is left alone");
    spill(b / ".DS_Store", "");
    // This link carries the name of a dead owner's trash, so only the sweep's link check keeps it
    // from the deletion; the next one has an ordinary name and must not turn up among the orphans.
    fs::create_directory_symlink(outside, a / (".trash-" + dead + "-9"));
    fs::create_directory_symlink(outside, a / "linked-clone");
  }
};

bool has(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

TEST(StartupSweep, DeletesDebrisKeepsWhatIsInUseAndReportsOrphans) {
  Tree t;
  testing_support::LogCapture logs;
  SweepInputs in;
  in.spare_keys = {"keep"};
  in.spare_sources = {{"keep", t.source}};
  in.live_clone_names = {"clone-live"};
  // Neither "gone" nor "added" is in spare_keys, so the callback is asked about both: "added"
  // stays with a warning and "gone" is deleted. The snapshot already knows "keep", so its spare
  // stays without the question.
  const auto out = sweep_clone_tree(t.root, in, [](std::string_view key) { return key == "added" || key == "keep"; });

  EXPECT_TRUE(out.listed);
  // trash of a dead owner; the dead staging inside a live one; .spare-gone;
  // the trash inside a live clone; the pruned spare cache. Not inside node_modules.
  EXPECT_EQ(out.deleted, 5u);
  EXPECT_FALSE(fs::exists(t.a / (".trash-" + t.dead + "-1")));
  EXPECT_TRUE(fs::exists(t.a / (".building-" + t.live + "-2")));
  EXPECT_FALSE(fs::exists(t.a / (".building-" + t.live + "-2") / (".building-" + t.dead + "-3")));
  EXPECT_FALSE(fs::exists(t.a / ".spare-gone"));
  EXPECT_TRUE(fs::exists(t.a / ".spare-added"));
  EXPECT_FALSE(fs::exists(t.a / "clone-live" / (".trash-" + t.dead + "-4")));
  EXPECT_TRUE(fs::exists(t.a / "clone-live" / "node_modules" / (".trash-" + t.dead + "-5")));
  // The project's source has app/.next but no target, so just target is pruned from the kept
  // spare.
  EXPECT_FALSE(fs::exists(t.a / ".spare-keep" / "target"));
  EXPECT_TRUE(fs::exists(t.a / ".spare-keep" / "app" / ".next"));
  // orphans are reported and stay; the bad spare key counts as an ordinary name
  std::vector<std::string> orphans = out.orphans;
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (std::vector<std::string>{(t.a / ".spare-bad_key").string(), (t.a / "clone-orphan").string()}));
  EXPECT_TRUE(fs::exists(t.a / "clone-orphan"));
  // links are neither followed nor deleted; files stay; the .DS_Store-only folder goes
  EXPECT_TRUE(fs::is_symlink(t.a / (".trash-" + t.dead + "-9")));
  EXPECT_TRUE(fs::is_symlink(t.a / "linked-clone"));
  EXPECT_TRUE(fs::exists(t.outside / "precious"));
  EXPECT_TRUE(fs::exists(t.a / "notes.txt"));
  EXPECT_FALSE(fs::exists(t.b));

  const auto lines = logs.lines();
  EXPECT_TRUE(has(lines, "WARN spare_suppressed_live path=" + (t.a / ".spare-added").string()));
  EXPECT_TRUE(has(lines, "WARN orphan_clone path=" + (t.a / "clone-orphan").string()));
  EXPECT_TRUE(has(lines, "INFO gc_spare_prune dst=" + (t.a / ".spare-keep").string() + " rel=target reason=source-gone"));
  EXPECT_TRUE(has(lines, "INFO gc_sweep root=" + t.root.string() + " deleted=5 orphans=2 dur_ms="));
}

TEST(StartupSweep, AnUnlistableRootSweepsNothingAndLogsNothing) {
  store_testing::Home home;
  testing_support::LogCapture logs;
  // The empty callback is not called, since the sweep returns as soon as the listing fails.
  const auto out = sweep_clone_tree(home.path() / "missing", {}, {});
  EXPECT_FALSE(out.listed);
  EXPECT_EQ(out.deleted, 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(StartupMaintenance, ReplacesTheOrphanListEmitsAndEvicts) {
  Tree t;
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  {
    std::lock_guard lock(state->orphan_clones_mutex);
    // This entry has to be gone afterwards; were the list appended to and not replaced, it would
    // show up in the comparison below.
    state->orphan_clones = {"/stale/entry"};
  }
  workspace::Workspace ws;
  workspace::Project keep;
  keep.id = "keep";
  keep.name = "keep";
  keep.path = t.source.string();
  // The project is stored in the state as well as in the inputs, because the check before a spare
  // is deleted reads the state, while the sweep's snapshot comes from the inputs.
  ws.projects.push_back(keep);
  *state->store().workspace.lock() = ws;
  agents_plugin::MaintenanceInputs in;  // no available projects: no spare builds here
  // clone_names_in_use stays empty, so clone-live, which the first test keeps as a clone in use,
  // is now expected among the orphans; the state has no agents, so the second scan does not take
  // it out either.
  in.project_ids = {"keep"};
  in.project_paths = {{"keep", t.source.string()}};
  int evictions = 0;
  Passes passes;
  // reap is left empty, as run_startup_maintenance does not call it; the counter shows that evict
  // runs once.
  passes.evict = [&](agents_plugin::AppState&) { ++evictions; };
  run_startup_maintenance(*state, in, t.root, passes);
  {
    std::lock_guard lock(state->orphan_clones_mutex);
    std::vector<std::string> orphans = state->orphan_clones;
    std::sort(orphans.begin(), orphans.end());
    EXPECT_EQ(orphans, (std::vector<std::string>{(t.a / ".spare-bad_key").string(), (t.a / "clone-live").string(),
                                                 (t.a / "clone-orphan").string()}));
  }
  EXPECT_EQ(evictions, 1);
  const auto emitted = app.emitted();
  EXPECT_TRUE(std::any_of(emitted.begin(), emitted.end(), [](const testing_support::Emitted& e) {
    return e.event == "gc:sweep-complete" && !e.payload;
  }));
}

}  // namespace
}  // namespace maintenance
