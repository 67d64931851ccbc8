/*
 * Checks both selections against small literal inputs, comparing whole lists so that order counts
 * as well as membership. Hosts are built by a helper that fills just the fields the selection
 * reads, and promotion paths are fed in one mixed batch with a `refused` list that already has an
 * entry.
 */
#include "agents-plugin/agents/state/thread_gate/selection.hpp"

#include <gtest/gtest.h>

namespace selection_test {

namespace {

workspace::Host host(std::string id, std::optional<std::string> root, std::vector<std::string> seeded) {
  workspace::Host h;
  h.id = std::move(id);
  h.remote_base_root = std::move(root);
  h.seeded_projects = std::move(seeded);
  return h;
}

// h2 is stored before h1, so a result sorted by id would fail. h3 is seeded with p2 alone and must
// not appear for p1.
TEST(ProjectFootprintHosts, SeededHostsThatPassTheCallersTestInStoredOrder) {
  const std::vector<workspace::Host> hosts{host("h2", "/srv/v", {"p1", "p2"}), host("h1", std::nullopt, {"p1"}),
                                           host("h3", "/x", {"p2"}), host("h4", "/y", {"p1"})};
  using Hosts = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // {} makes an empty std::function, which means no extra condition; h1 stays in although it has
  // no root.
  EXPECT_EQ(thread_gate::project_footprint_hosts(hosts, "p1", {}),
            (Hosts{{"h2", "/srv/v"}, {"h1", std::nullopt}, {"h4", "/y"}}));
  EXPECT_EQ(thread_gate::project_footprint_hosts(hosts, "p1", [](const workspace::Host& h) { return h.id != "h2"; }),
            (Hosts{{"h1", std::nullopt}, {"h4", "/y"}}));
  EXPECT_TRUE(thread_gate::project_footprint_hosts(hosts, "p9", {}).empty());
}

TEST(PromotablePaths, SafePathsPassTheRestAreRefused) {
  // Starts non-empty to show that the call appends.
  std::vector<thread_gate::RefusedPath> refused{{"earlier", "kept"}};
  const auto kept = thread_gate::promotable_paths(
      {"a/b", "../x", "a/.GIT/config", "line\nbreak", "cr\rhere", "/abs", "a//b", ".git", "a/.g\u200Bit/x",
       "src/.gitignore", "docs/./x", ""},
      refused);
  // "src/.gitignore" passes because only a whole ".git" component is refused, not a name that
  // begins with it. "a/.GIT/config" and the spelling with a zero-width space are refused, as they
  // fold to ".git".
  EXPECT_EQ(kept, (std::vector<std::string>{"a/b", "src/.gitignore"}));
  std::vector<std::string> refused_paths;
  // Skips the earlier entry by its reason, leaving this call's refusals in candidate order.
  for (const auto& r : refused) {
    if (r.reason == "unsafeRelpath") refused_paths.push_back(r.path);
  }
  EXPECT_EQ(refused_paths, (std::vector<std::string>{"../x", "a/.GIT/config", "line\nbreak", "cr\rhere", "/abs", "a//b",
                                                     ".git", "a/.g\u200Bit/x", "docs/./x", ""}));
  EXPECT_EQ(refused.front(), (thread_gate::RefusedPath{"earlier", "kept"})) << "appended, never cleared";
}

}  // namespace

}  // namespace selection_test
