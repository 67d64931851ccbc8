// The small look-ups of the agent-state tables: the live local clones the
// orphan scans spare, a host's spare-refresh claim, a task's assignment
// through the real file store, and the seed entries past covered prefixes.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/host_link_tables.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/files.hpp"

namespace host_links_test {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Four agents cover the cases: `a` and `b` are local with a clone, `r` has a clone but lives on
// host `h1`, and `i` is local with no clone path set.
TEST(LiveLocalClones, EveryLocalAgentWithACloneCountsAndOrphanScansSpareThem) {
  workspace::Agent a = hl_agent("a");
  a.clone_path = "/c/p1/a";
  workspace::Agent remote = hl_agent("r", 1, "h1");
  remote.clone_path = "/c/p1/r";
  workspace::Agent in_place = hl_agent("i");
  workspace::Agent b = hl_agent("b");
  b.clone_path = "/c/p2/b";
  // A preparation still pending does not take the agent off the list: `/c/p2/b` is expected below
  // all the same.
  b.preparation = "pending";
  HlWorld w({hl_project("p1", {a, remote, in_place}), hl_project("p2", {b})});
  EXPECT_EQ(host_links::live_local_clone_paths(*w.state), (std::vector<fs::path>{"/c/p1/a", "/c/p2/b"}));

  host_links::AppLiveClones live;
  // The trailing slash of `/c/p1/a/` must not hide its match with the stored `/c/p1/a`. `/c/p1/r`
  // is still reported, since a remote agent's path says nothing about this disk.
  EXPECT_EQ(seed_plans::scan_orphan_clones_suppressing_live(*w.state, live, {"/c/p1/a/", "/c/p1/r", "/c/p3/x"}),
            (std::vector<std::string>{"/c/p1/r", "/c/p3/x"}));
}

TEST(HostSpareRefreshClaim, OneClaimAHostAtATime) {
  host_links::HostSet in_flight;
  std::atomic<int> won{0};
  std::vector<std::thread> claimers;
  // Eight threads race for one host, so testing for the name and adding it must be a single step,
  // or two could win.
  for (int i = 0; i < 8; ++i)
    claimers.emplace_back([&] { won += host_links::host_spare_refresh_claim(in_flight, "h1") ? 1 : 0; });
  for (auto& t : claimers) t.join();
  EXPECT_EQ(won.load(), 1);
  // `h1` is still claimed here, which must not hold up another host.
  EXPECT_TRUE(host_links::host_spare_refresh_claim(in_flight, "h2"));
}

TEST(AssignTask, MarksTheTaskInProgressAndSavesOrRefuses) {
  workspace::Project p = hl_project("p1", {hl_agent("a1")});
  workspace::Task t;
  t.id = "t1";
  t.title = "do it";
  p.tasks = {t};
  HlWorld w({p});
  // Project and task are both unknown here, and the project's error comes first.
  EXPECT_EQ(host_links::assign_task(*w.state, "p9", "nope", "a1").error(), "project not found");
  EXPECT_EQ(host_links::assign_task(*w.state, "p1", "nope", "a1").error(), "task not found");

  auto got = host_links::assign_task(*w.state, "p1", "t1", "a1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->agent_id, "a1");
  EXPECT_EQ(got->status, workspace::TaskStatus::inprogress);
  EXPECT_EQ(got->title, "do it");
  // Reading the file back shows that the change reached the disk and not just the state in memory.
  auto saved = workspace_codec::decode(
      testing_support::slurp(w.home.path() / ".config/vantory/apps/agents/agents.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->projects.at(0).tasks.size(), 1u);
  EXPECT_EQ(saved->projects[0].tasks[0].agent_id, "a1");
  EXPECT_EQ(saved->projects[0].tasks[0].status, workspace::TaskStatus::inprogress);
}

TEST(FilterOutCoveredPaths, SkipsCoveredPrefixesAndGroupsBySource) {
  using host_links::SeedEntry;
  using host_links::SeedGroup;
  // `srcx/a` shares only letters with the covered `src`, not a path component, so it stays. `/p`
  // and `/p/` are one source, which puts `lib/b` in the first group.
  const std::vector<SeedEntry> entries = {
      {"src", "/p"},     {"src/a", "/p"},   {"srcx/a", "/p"}, {".env", "/q"},
      {"lib/b", "/p/"},  {"docs/x", "/q"},  {"src/deep/c", "/q"},
  };
  EXPECT_EQ(host_links::filter_out_covered_paths(entries, {"src", "docs"}),
            (std::vector<SeedGroup>{{"/p", {"srcx/a", "lib/b"}}, {"/q", {".env"}}}));
  // With nothing covered, all seven entries stay, in the two groups `/p` and `/q`.
  EXPECT_EQ(host_links::filter_out_covered_paths(entries, {}).size(), 2u);
  EXPECT_TRUE(host_links::filter_out_covered_paths({}, {"src"}).empty());
}

}  // namespace host_links_test
