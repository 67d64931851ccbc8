/*
 * Checks which hosts are reported and how their flag follows from the paths, using one fixed set
 * of four hosts and a table of paths tried against the last.
 */
#include "agents-plugin/workspace_store/project_merge/hosts.hpp"

#include <gtest/gtest.h>

namespace hosts_test {

namespace {

workspace::Host host(std::string id, std::optional<std::string> root, std::vector<std::string> seeded) {
  workspace::Host h;
  h.id = std::move(id);
  h.remote_base_root = std::move(root);
  h.seeded_projects = std::move(seeded);
  return h;
}

TEST(MergeTouchedHosts, FlagsHostsWhoseCloneFolderHoldsNoneOfThePaths) {
  // "other" seeded only "q", so three hosts are reported and "holds" lands at index 2. Its root
  // ends in a slash, which makes the joined folder text contain "//clones".
  const std::vector<workspace::Host> hosts{host("no-root", std::nullopt, {"p"}), host("other", "/srv", {"q"}),
                                           host("empty", "/srv/v", {"p"}), host("holds", "/home/u/.vantory/", {"x", "p"})};
  using Flags = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(project_merge::merge_touched_hosts(hosts, "p", {}, "proj"),
            (Flags{{"no-root", false}, {"empty", true}, {"holds", true}}));
  // "proj-2" and "pro" are here because a plain text prefix test would confuse them with "proj".
  const std::vector<std::pair<std::string, bool>> cases{
      {"/home/u/.vantory/clones/proj", false},
      {"/home/u/.vantory//clones/./proj/agent-1/src", false},
      {"/home/u/.vantory/clones/proj-2/agent", true},
      {"/home/u/.vantory/clones/pro", true},
      {"home/u/.vantory/clones/proj/a", true},
      {"/home/u/.vantory/clones", true},
  };
  for (const auto& [path, untouched] : cases) {
    const auto flags = project_merge::merge_touched_hosts(hosts, "p", {"/elsewhere", path}, "proj");
    ASSERT_EQ(flags.size(), 3u);
    EXPECT_EQ(flags[2], (std::pair<std::string, bool>{"holds", untouched})) << path;
  }
}

}  // namespace

}  // namespace hosts_test
