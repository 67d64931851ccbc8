// The seed-plan cache over real git repositories in temporary folders (in a
// HOME of the test's own), the requests a workspace gives, and the orphan
// filter and cleanup pieces.
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace seed_plans_test {

namespace fs = std::filesystem;
using agents_plugin::AppState;
using namespace seed_plans;
using testing_support::git_in;
using testing_support::sh_ok;

// Members are built in the order written, so the test's own HOME is in place before the state is
// made and outlives it at teardown. `app` has to come before `state`, whose initializer uses it.
struct SpWorld {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);

  // Background refreshes find the state through the application. Without this call they start no
  // thread, which the test with a bare application relies on.
  SpWorld() { app.manage(state); }

  // Replaces the whole workspace. The guard that `lock()` returns lives to the end of the
  // statement, so the assignment happens under the mutex.
  void set(workspace::Workspace ws) const { *state->store().workspace.lock() = std::move(ws); }
  // Returns a copy taken under the cache mutex, so a test can go on comparing an old entry after a
  // refresh has replaced it. None means the project has no entry at all.
  std::optional<remote_seed::CachedSeedPlan> cached(std::string_view id) const {
    std::lock_guard lock(state->seed_plans.cache_mutex);
    const auto it = state->seed_plans.cache.find(id);
    if (it == state->seed_plans.cache.end()) return std::nullopt;
    return *it->second;
  }
};

// A repository with one commit and an ignored .env file, which a plan seeds.
fs::path sp_repo(const fs::path& dir) {
  // Only .gitignore is committed. The .env file stays out of git, so it is the single file the
  // plan tests expect to find in `files`. The setup is checked with EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  fs::create_directories(dir);
  testing_support::spill(dir / ".gitignore", ".env\n");
  testing_support::spill(dir / ".env", "KEY=1\n");
  EXPECT_TRUE(sh_ok(git_in(dir) + "init -q && " + git_in(dir) + "add .gitignore && " + git_in(dir) + "commit -qm one"));
  return dir;
}

// Without a host id the agent is a local one, and without a clone path it adds nothing to a
// request's siblings. The two are independent: a3 below has both.
workspace::Agent sp_agent(std::string id, std::optional<std::string> clone, std::optional<std::string> host = {}) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.clone_path = std::move(clone);
  a.host_id = std::move(host);
  return a;
}

workspace::Project sp_project(std::string id, std::string path, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = std::move(path);
  p.agents = std::move(agents);
  return p;
}

// A computed plan leaves one such log line and a reused one leaves none, so the count tells the
// two apart where the returned plans are equal.
std::size_t sp_plans_made(const testing_support::LogCapture& log) { return log.matching("INFO seed_plan project=").size(); }

// A project is asked for when it is available and either has an agent on a host or is listed in a
// host's seeded projects. The four projects cover both ways in and both reasons to stay out.
TEST(SeedPlanRequests, OnlyAvailableProjectsUsedOnHosts) {
  workspace::Workspace ws;
  // a2 and a3 put the project on h1. a2 has no clone path and so adds no sibling, while a3's
  // counts although that agent is on a host, which leaves three siblings from four agents.
  workspace::Project remote = sp_project("p1", "/w/p1", {sp_agent("a1", "/c/z"), sp_agent("a2", std::nullopt, "h1"),
                                                         sp_agent("a3", "/c/a/", "h1"), sp_agent("a4", "/c/a/b")});
  remote.baseline_globs = {".env*", "local.cfg"};
  ws.projects.push_back(remote);
  ws.projects.push_back(sp_project("p2", "/w/p2", {sp_agent("b1", "/c/b")}));                 // local only
  ws.projects.push_back(sp_project("p3", "/w/p3", {}));                                       // seeded below
  // p4 meets both conditions, with an agent on h1 and an entry in the host's list, so only
  // `available = false` can keep it out.
  workspace::Project gone = sp_project("p4", "/w/p4", {sp_agent("d1", "/c/d", "h1")});
  gone.available = false;
  ws.projects.push_back(gone);
  workspace::Host host;
  host.id = "h1";
  host.seeded_projects = {"p3", "p4"};
  ws.hosts.push_back(host);

  const auto all = seed_plan_requests(ws, std::nullopt);
  // The checks below index into the result, so a wrong size has to end the test here.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].project_key, "p1");
  EXPECT_EQ(all[0].project, "/w/p1");
  EXPECT_EQ(all[0].siblings, (std::vector<fs::path>{"/c/a/", "/c/a/b", "/c/z"})) << "every clone path, sorted";
  EXPECT_EQ(all[0].baseline_globs, remote.baseline_globs);
  EXPECT_EQ(all[1].project_key, "p3");
  EXPECT_TRUE(all[1].siblings.empty());

  // Naming a project narrows the result but does not lift the conditions: p2 and p4 stay out when
  // asked for by id, and an unknown id gives an empty list, not an error.
  EXPECT_EQ(seed_plan_requests(ws, "p3").size(), 1u);
  EXPECT_TRUE(seed_plan_requests(ws, "p2").empty());
  EXPECT_TRUE(seed_plan_requests(ws, "p4").empty());
  EXPECT_TRUE(seed_plan_requests(ws, "zz").empty());
}

TEST(RefreshSeedPlanAt, AProjectWithoutGitGivesNoneAndStoresNothing) {
  SpWorld world;
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  // The folder exists but holds no repository. The empty cache afterwards shows that a failed
  // refresh leaves no entry behind for later callers to pick up.
  EXPECT_FALSE(refresh_seed_plan_at(*world.state, {"p1", dir.path(), {}, {".env*"}}));
  EXPECT_FALSE(world.cached("p1"));
  EXPECT_EQ(sp_plans_made(log), 0u);
}

// Two refreshes queued on the project's seed lock: the second takes the plan
// the first stored only while it still fits; a later refresh recomputes.
TEST(RefreshSeedPlanAt, RefreshesQueuedOnTheSeedLockShareOnePlan) {
  struct Case {
    const char* what;
    std::chrono::seconds max_age;
    bool other_siblings;  // the second call names another clone list
    std::size_t plans;    // plans computed by the two
  };
  // Each row after the first changes one thing about the first: an age limit of 0 seconds makes
  // any stored plan too old, and a longer clone list makes the second request differ from the one
  // the plan was made for.
  const std::vector<Case> cases = {
      {"fits", std::chrono::seconds(600), false, 1},
      {"too old", std::chrono::seconds(0), false, 2},
      {"other clone paths", std::chrono::seconds(600), true, 2},
  };
  for (const Case& c : cases) {
    SpWorld world;
    world.state->seed_plans.max_age = c.max_age;
    testing_support::TempDir dir;
    const fs::path project = sp_repo(dir.path() / "p1");
    // compared only inside the local projects folder
    const fs::path clones = world.home.path() / ".vantory" / "projects";
    const SeedPlanRequest first{"p1", project, {clones / "a"}, {".env*"}};
    SeedPlanRequest second = first;
    if (c.other_siblings) second.siblings.push_back(clones / "b");

    testing_support::LogCapture log;
    // Taking the project's lock before the threads start makes both calls wait on it, whichever
    // thread runs first.
    const std::shared_ptr<std::mutex> lock = project_seed_lock(*world.state, "p1");
    lock->lock();
    std::optional<SeedPlan> a, b;
    std::thread ta([&] { a = refresh_seed_plan_at(*world.state, first); });
    std::thread tb([&] { b = refresh_seed_plan_at(*world.state, second); });
    // Each call holds the lock's handle once it has taken its start time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock.use_count() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The four handles are this test's, the one the state keeps, and one for each waiting call.
    // The deadline turns a call that never arrives into a failed check here and not an endless
    // loop.
    EXPECT_EQ(lock.use_count(), 4) << c.what;
    // Both calls began before any plan was stored, so the one that gets the lock second finds a
    // plan newer than its own start. Either thread may be that one, and the expected counts hold
    // in both orders.
    lock->unlock();
    ta.join();
    tb.join();

    ASSERT_TRUE(a && b) << c.what;
    EXPECT_EQ(sp_plans_made(log), c.plans) << c.what;
    // Holds for the rows with two plans as well, since the repository does not change between the
    // calls.
    EXPECT_EQ(*a, *b) << c.what;
    ASSERT_EQ(a->files.size(), 1u) << c.what;
    EXPECT_EQ(a->files[0].rel, ".env") << c.what;
    EXPECT_TRUE(world.cached("p1")) << c.what;

    if (c.plans == 1) {
      // nothing waited: an explicit refresh recomputes and replaces the entry
      const auto made = world.cached("p1")->made_at;
      // The stored plan is far younger than the 600 seconds allowed, so age alone would let it
      // serve. The count going from 1 to 2 shows that a call which did not have to queue computes
      // its own.
      EXPECT_TRUE(refresh_seed_plan_at(*world.state, first));
      EXPECT_EQ(sp_plans_made(log), 2u);
      EXPECT_GT(world.cached("p1")->made_at, made);
    }
  }
}

TEST(RefreshSeedPlanInBackground, PlansProjectsUsedOnHostsOnly) {
  SpWorld world;
  testing_support::TempDir dir;
  const fs::path remote = sp_repo(dir.path() / "remote");
  const fs::path local = sp_repo(dir.path() / "local");
  workspace::Workspace ws;
  ws.projects.push_back(sp_project("p1", remote.string(), {sp_agent("a1", std::nullopt, "h1")}));
  ws.projects.push_back(sp_project("p2", local.string(), {sp_agent("b1", (dir.path() / "b1").string())}));
  world.set(ws);
  // Puts a plan in by hand so that its removal can be seen. Without it the check that p2 has no
  // entry would pass even if nothing were ever forgotten.
  store_cached_seed_plan(*world.state, "p2", local, {}, SeedPlan{});

  testing_support::LogCapture log;
  // The result has two layers: the outer one says whether the call succeeded, the inner one holds
  // the thread and is empty when there was no need for one.
  auto none = start_seed_plan_refresh(world.app, *world.state, "p2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a local project starts no thread";
  EXPECT_FALSE(world.cached("p2")) << "its stale plan is forgotten all the same";

  auto started = start_seed_plan_refresh(world.app, *world.state, "p1");
  ASSERT_TRUE(started && *started);
  (*started)->join();
  // The thread has been joined, so its entry is complete and can be read without waiting or
  // polling.
  const auto cached = world.cached("p1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->root, remote);
  EXPECT_EQ(cached->plan.files.size(), 1u);
  EXPECT_EQ(sp_plans_made(log), 1u);
}

TEST(RefreshSeedPlanInBackground, AnApplicationWithoutTheStateDoesNothing) {
  SpWorld world;
  testing_support::TempDir dir;
  const fs::path remote = sp_repo(dir.path() / "remote");
  workspace::Workspace ws;
  // The project has an agent on a host and a real repository, so it would be planned if the
  // application held the state. That leaves the missing state as the only reason for nothing to
  // happen.
  ws.projects.push_back(sp_project("p1", remote.string(), {sp_agent("a1", std::nullopt, "h1")}));
  world.set(ws);
  testing_support::RecordingApp bare;  // nothing managed

  testing_support::LogCapture log;
  auto started = start_seed_plan_refresh(bare, *world.state, "p1");
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started) << "no thread";
  // The variant that hands back no thread also reports success here: a missing state is not an
  // error.
  EXPECT_TRUE(refresh_seed_plan_in_background(bare, *world.state, "p1"));
  EXPECT_FALSE(world.cached("p1"));
  EXPECT_EQ(sp_plans_made(log), 0u);
}

TEST(ScanOrphanClones, LiveClonesAreSuppressedAsPaths) {
  // The live paths are spelled with a trailing slash and a doubled one, so comparing them to the
  // candidates as plain strings would match neither.
  struct SpLive final : LiveClones {
    std::vector<fs::path> live_local_clone_paths(AppState&) override { return {"/c/p1/a/", "/c/p1//b"}; }
  };
  SpWorld world;
  SpLive live;
  testing_support::LogCapture log;
  // /c/p1/a and /c/p1/b/ name live clones in another spelling and are held back. /c/p1/ab only
  // shares leading characters with one, /c/p1/a/x lies inside one and /c/p2/a has another parent,
  // so these three stay.
  const std::vector<std::string> candidates = {"/c/p1/a", "/c/p1/ab", "/c/p1/b/", "/c/p1/a/x", "/c/p2/a"};
  EXPECT_EQ(scan_orphan_clones_suppressing_live(*world.state, live, candidates),
            (std::vector<std::string>{"/c/p1/ab", "/c/p1/a/x", "/c/p2/a"}));
  // The log keeps the candidate's own spelling, trailing slash included, not that of the live path
  // it matched.
  EXPECT_EQ(log.matching("WARN orphan_suppressed_live"),
            (std::vector<std::string>{"[vantory] WARN orphan_suppressed_live path=/c/p1/a",
                                      "[vantory] WARN orphan_suppressed_live path=/c/p1/b/"}));
  // This overload takes the live paths directly. With none live the candidates come back unchanged
  // and in order.
  EXPECT_EQ(scan_orphan_clones_suppressing_live(std::vector<fs::path>{}, candidates), candidates);
}

TEST(OrphanProjectCleanupRequest, OneNormalComponentOnly) {
  const auto request = orphan_project_cleanup_request("h1", "/home/u/.vantory/", "ab12cd34");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->host_id, "h1");
  EXPECT_EQ(request->project_name, "ab12cd34");
  // The data root was given with a trailing slash, yet the joined paths contain no doubled one.
  EXPECT_EQ(request->roots, (std::vector<CleanupRoot>{{"/home/u/.vantory/base/ab12cd34", 0},
                                                      {"/home/u/.vantory/clones/ab12cd34", 0}}));
  EXPECT_TRUE(request->items.empty());
  // Names that would leave the project's own folder, or stand for the folder above it, give no
  // request. The last one needs its explicit length: built from the literal alone it would end at
  // the NUL and be the ordinary name "a".
  const std::vector<std::string_view> unsafe = {"a/b", "..", ".", "", "/", "a\\b", std::string_view("a\0b", 3)};
  for (const std::string_view name : unsafe) {
    EXPECT_FALSE(orphan_project_cleanup_request("h1", "/r", name)) << name;
  }
  EXPECT_FALSE(orphan_project_cleanup_request("h1", "", "ab12cd34")) << "roots would be /base and /clones";
}

TEST(ReclaimOrphanedProjects, UnsafeNamesAreDroppedUnrunAndRefusalsKept) {
  // A returned string is the reason the host refused, and none means the project was cleaned.
  // `ran` keeps the first root of each request, which shows what actually reached the host.
  struct SpCleanup final : HostCleanup {
    std::vector<std::string> ran;
    std::optional<std::string> run(AppState&, const CleanupRequest& request) override {
      ran.push_back(request.roots.at(0).path);
      if (request.project_name == "busy") return std::string("inUse");
      return std::nullopt;
    }
  };
  SpWorld world;
  SpCleanup cleanup;
  testing_support::LogCapture log;
  // "a/b" and ".." are dropped before any run, "done" is cleaned, and "busy" is refused with
  // inUse. Only the refused one comes back, to be tried again by the next sweep.
  const auto kept = reclaim_orphaned_projects(*world.state, cleanup, "h1", "/r", {"a/b", "done", "..", "busy"});
  EXPECT_EQ(kept, (std::vector<std::string>{"busy"}));
  EXPECT_EQ(cleanup.ran, (std::vector<std::string>{"/r/base/done", "/r/base/busy"}));
  EXPECT_EQ(log.matching("dropping unsafe project-id entry host_id=h1").size(), 2u);
  EXPECT_EQ(log.matching("INFO orphan_sweep.project_reclaimed host_id=h1").size(), 1u);
  EXPECT_EQ(log.matching("INFO orphan_sweep: project kept for next sweep host_id=h1 reason=inUse").size(), 1u);
}

TEST(SweepHostOrphans, StartsForListedOrphansOrAMarker) {
  // Sweeps run away from the test's thread, so `swept` is guarded by the mutex and announced
  // through the condition variable. `markers` is filled before the first call and only read after
  // that, so it needs no lock.
  struct SpSweep final : HostSweep {
    std::set<std::string> markers;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> swept;
    bool has_host_marker(AppState&, std::string_view host_id) override { return markers.contains(std::string(host_id)); }
    void sweep(AppState&, const transport::HostConn& conn) override {
      std::lock_guard lock(mutex);
      swept.push_back(conn.id);
      changed.notify_all();
    }
  };
  SpWorld world;
  workspace::Workspace ws;
  for (const char* id : {"clean", "listed", "marked"}) {
    workspace::Host host;
    host.id = id;
    ws.hosts.push_back(host);
  }
  // Index 1 is "listed", by the order of the ids in the loop above. "marked" has no listed
  // sessions and can start a sweep through its marker alone.
  ws.hosts[1].orphaned_sessions = {"vantory-p-a"};
  world.set(ws);
  auto sweeper = std::make_shared<SpSweep>();
  sweeper->markers = {"marked"};

  // "unknown" is not in the workspace and has no marker. The call returns true for all four hosts,
  // so success does not mean that a sweep was started.
  for (const char* id : {"clean", "unknown", "listed", "marked"}) {
    transport::HostConn conn;
    conn.id = id;
    EXPECT_TRUE(sweep_host_orphans(*world.state, conn, sweeper)) << id;
  }
  std::unique_lock lock(sweeper->mutex);
  // The predicate is checked before waiting, so sweeps that finished before this line are not
  // missed. The lock stays held afterwards for the sort and the comparison.
  EXPECT_TRUE(sweeper->changed.wait_for(lock, std::chrono::seconds(10), [&] { return sweeper->swept.size() == 2; }));
  // The two sweeps may end in either order, so the ids are sorted before they are compared.
  std::sort(sweeper->swept.begin(), sweeper->swept.end());
  EXPECT_EQ(sweeper->swept, (std::vector<std::string>{"listed", "marked"}));
}

}  // namespace seed_plans_test
