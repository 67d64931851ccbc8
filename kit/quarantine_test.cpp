#include "kit/quarantine.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// A fake xattr in `dir` that records its arguments, one per line, and LC_ALL
// in `dir`/args, then runs `body`.
std::string quarantine_fake_tool(const std::filesystem::path& dir, const std::string& body) {
  const std::filesystem::path tool = dir / "xattr";
  testing_support::spill(tool, "#!/bin/sh\n"
                               "{ echo \"LC_ALL=$LC_ALL\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"" +
                                   (dir / "args").string() + "\"\n" + body + "\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  return tool.string();
}

TEST(Quarantine, ToolOutcomes) {
  testing_support::ChildReaper reaper;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    kit::IoKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"removed", "exit 0", true, {}, {}},
      {"never carried it", "echo \"xattr: $3: No such xattr: $2\" >&2; exit 1", true, {}, {}},
      {"no such file", "echo \"xattr: No such file: $3\" >&2; exit 1", false, kit::IoKind::Other,
       "xattr -d com.apple.quarantine exited exit status: 1"},
      {"killed", "kill -KILL $$", false, kit::IoKind::Other,
       "xattr -d com.apple.quarantine exited signal: 9 (SIGKILL)"},
      {"hangs", "exec sleep 100", false, kit::IoKind::TimedOut, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string tool = quarantine_fake_tool(dir.path(), c.body);
    subprocess::CaptureBudget budget = platform::quarantine_budget();
    budget.timeout = 300ms;  // stands in for the 10 s
    const auto t0 = std::chrono::steady_clock::now();
    auto result = platform::strip_quarantine_with(tool, dir.path() / "-rf file with spaces", budget);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << kit::describe(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, c.kind) << kit::describe(result.error());
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().context, c.message);
      }
    }
    // One argument for the path, after the attribute, never through a shell.
    EXPECT_EQ(testing_support::slurp(dir.path() / "args"),
              "LC_ALL=C\n[-d]\n[com.apple.quarantine]\n[" + (dir.path() / "-rf file with spaces").string() + "]\n");
  }
  EXPECT_TRUE(subprocess::in_flight_groups().empty());
}

TEST(Quarantine, MissingToolAnswersTheStartError) {
  testing_support::ChildReaper reaper;
  auto result = platform::strip_quarantine_with("/nonexistent/xattr", "/tmp/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kit::IoKind::NotFound);
}

#if !defined(__APPLE__)
TEST(Quarantine, LinuxHasNoAttributeAndStartsNothing) {
  testing_support::ChildReaper reaper;
  EXPECT_TRUE(platform::strip_quarantine("/nonexistent/file").has_value());
  EXPECT_TRUE(testing_support::own_children().empty());
}
#endif

}  // namespace
