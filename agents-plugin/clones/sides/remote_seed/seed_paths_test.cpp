// The seed path filter and the rsync file-list filter with its counts.
#include "agents-plugin/clones/sides/remote_seed/seed_paths.hpp"

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"

namespace remote_seed_paths_test {
namespace {

using remote_seed::DroppedRelpaths;

// Skipped folders match as whole components at any depth: "out/app.js" and "web/out/app.js" go,
// while "outside/a.txt" and "coverages/report" stay. "src/main.rs" is given twice and must come
// back twice.
TEST(SeedablePaths, BuildFoldersAndClutterStayBehind) {
  const std::vector<std::string> given = {
      "src/main.rs",         "out/app.js",          "web/out/app.js",    "outside/a.txt", "coverage/lcov.info",
      "coverages/report",    "a/node_modules/x.js", "node_modules.bak/x", ".next/cache",   ".nextjs/page",
      "pkg/__pycache__/m.pyc", "docs/.DS_Store",    "Thumbs.db",         "Desktop.ini",   "",
      "dist",                "src/distant.rs",      "src/main.rs",       ".claude-plugin/types/a.d.ts",
  };
  const std::vector<std::string> want = {
      "src/main.rs", "outside/a.txt",  "coverages/report", "node_modules.bak/x", ".nextjs/page",
      "Desktop.ini", "src/distant.rs", "src/main.rs",      ".claude-plugin/types/a.d.ts",
  };
  EXPECT_EQ(remote_seed::seedable_paths(given), want) << "in order, duplicates kept for the caller";
}

// Seven entries are unsafe: the two with "..", the absolute one, the empty one, "a//b", "./a" and
// "dir/". Three hold a line break, and "two\r\nbreaks" counts once although it has both
// characters. Spaces and non-ASCII letters pass.
TEST(RsyncListPaths, UnsafePathsAndLineBreaksAreCountedApart) {
  testing_support::LogCapture log;
  const std::vector<std::string> given = {
      "src/a.txt", "../escape", "a/../b", "/etc/passwd", "", "a//b", "./a", "dir/",
      "line\nfeed", "carriage\rreturn", "two\r\nbreaks", "src/b c.txt", "é/ü.txt",
  };
  DroppedRelpaths dropped;
  EXPECT_EQ(remote_seed::rsync_list_paths(given, dropped),
            (std::vector<std::string>{"src/a.txt", "src/b c.txt", "é/ü.txt"}));
  EXPECT_EQ(dropped.unsafe, 7u);
  EXPECT_EQ(dropped.line_breaks, 3u);

  // The counters add up over several lists.
  (void)remote_seed::rsync_list_paths({"x/../y", "ok", "n\n"}, dropped);
  // "x/../y" raises 7 to 8 and "n\n" raises 3 to 4; "ok" changes neither.
  EXPECT_EQ(dropped.unsafe, 8u);
  EXPECT_EQ(dropped.line_breaks, 4u);

  remote_seed::warn_dropped_relpaths(dropped);
  // Zero counts must log nothing, so the two lines expected below both come from the call before.
  remote_seed::warn_dropped_relpaths(DroppedRelpaths{});
  EXPECT_EQ(log.matching("remote_seed.copy"),
            (std::vector<std::string>{
                "[vantory] WARN remote_seed.copy: dropped unsafe relpaths count=8",
                "[vantory] WARN remote_seed.copy: dropped relpaths containing a line break (rsync --files-from is "
                "newline-framed) count=4"}));
}

}  // namespace
}  // namespace remote_seed_paths_test
