/*
 * Checks both steps of a permission change with tables of cases. The first table compares the
 * roots a harness answers with the expected list. The second routes the restore's write into a
 * recording host with a prepared answer, then checks the recorded call and the log lines, so no
 * remote machine is needed.
 */
#include "agents-plugin/agents/sessions/permission_switch/permission_switch.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/thread_gate/recording_host.hpp"
#include "testing/temp_dir.hpp"

namespace permission_switch_test {
namespace {

namespace fs = std::filesystem;

workspace::Agent agent_on(std::optional<std::string> host) {
  workspace::Agent a;
  a.id = "a1";
  a.host_id = std::move(host);
  return a;
}

// The roots follow the harness, the mode and where the agent's clone is.
TEST(PermissionSwitchApply, RootsByHarnessModeAndMachine) {
  testing_support::TempDir dir;
  const fs::path clone = dir.path() / "clone";
  // The local cases get a real folder, while the host cases use a path that is only text.
  fs::create_directories(clone);
  const std::string local = clone.string();
  struct Case {
    const char* what;
    const harness::Harness& harness;
    const char* mode;
    std::optional<std::string> host;
    std::string cwd;
    std::vector<std::string> roots;
  };
  // Only Codex in "autonomous" has roots here: `.agents` and `.codex` under the clone, in that
  // order, since the vectors are compared element by element.
  const Case cases[] = {
      {"Codex autonomous here", harness::codex::instance(), "autonomous", std::nullopt, local,
       {(clone / ".agents").string(), (clone / ".codex").string()}},
      {"Codex autonomous on a host", harness::codex::instance(), "autonomous", "h1", "/home/u/clones/c",
       {"/home/u/clones/c/.agents", "/home/u/clones/c/.codex"}},
      {"Codex asking", harness::codex::instance(), "ask", std::nullopt, local, {}},
      {"Claude Code", harness::claude::instance(), "auto", std::nullopt, local, {}},
      {"Muse on a host", harness::muse::instance(), "auto", "h1", "/home/u/clones/c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gui::permission_switch_apply(c.harness, c.mode, agent_on(c.host), c.cwd), c.roots);
  }
}

TEST(PermissionSwitchRestore, WritesTheProfileAndLogsOnlyAFailure) {
  struct Case {
    const char* what;
    std::optional<std::string> mode;
    std::expected<std::optional<std::string>, std::string> answer;
    const char* call;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"a recorded mode", "plan", std::optional<std::string>("default"), "write_muse_profile a1 plan", {}},
      {"none recorded", std::nullopt, std::optional<std::string>(), "write_muse_profile a1 ", {}},
      {"a failure", "plan", std::unexpected(std::string("settings unreadable: bad json")),
       "write_muse_profile a1 plan",
       {"[vantory] WARN gui.permission_switch_restore agent=a1 reason=settings\\u{20}unreadable:\\u{20}bad\\u{20}json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case, so calls() holds only that case's write.
    thread_gate::RecordingThreadHost host;
    host.answers.write_muse_profile = c.answer;
    std::vector<std::string> logged;
    // The thread host takes the profile as text; an empty one asks for none.
    const auto write = [&](std::string_view id, const std::optional<std::string>& profile) {
      return host.write_muse_profile(id, profile.value_or(""));
    };
    gui::permission_switch_restore(write, "a1", c.mode, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(host.calls(), std::vector<std::string>{c.call});
    EXPECT_EQ(logged, c.logged);
  }
}

}  // namespace
}  // namespace permission_switch_test
