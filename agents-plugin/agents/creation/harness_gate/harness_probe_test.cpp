// The harness probes: this computer's against a HOME and PATH of the test's
// own, a host's from its record.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace harness_probe_test {

namespace fs = std::filesystem;

// The file is made executable, which a newly written one normally is not, so that it can pass for
// an installed program.
void hp_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

// "codex" lies only on PATH and "muse" only in ~/.local/bin, so each place is tested by itself;
// "claude" is in neither.
TEST(MachineProbe, InstalledOnPathOrLocalBinAndNeverWithoutHome) {
  testing_support::OwnHome home;
  testing_support::TempDir bin;
  hp_program(bin.path() / "codex");
  hp_program(home.path() / ".local" / "bin" / "muse");
  // PATH is replaced as a whole, so programs installed on the computer running the test cannot
  // change the results.
  testing_support::EnvGuard path(testing_support::EnvGuard::Unprefixed{}, "PATH", bin.path().string());
  // One probe serves the whole test. It keeps no copy of the environment, so the changes to HOME
  // further down take effect on its next call.
  const gui::MachineProbe probe;
  EXPECT_TRUE(probe.binary_installed("codex"));
  EXPECT_TRUE(probe.binary_installed("muse"));
  EXPECT_FALSE(probe.binary_installed("claude"));
  EXPECT_FALSE(probe.remote());
  EXPECT_EQ(probe.binary_path("codex"), std::nullopt);
  {
    // The program is still on PATH here, so the false answer comes from HOME alone.
    testing_support::EnvGuard empty(testing_support::EnvGuard::Unprefixed{}, "HOME", "");
    EXPECT_FALSE(probe.binary_installed("codex"));
  }
  {
    testing_support::EnvGuard unset(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    EXPECT_FALSE(probe.binary_installed("codex"));
  }
}

TEST(MachineProbe, BareHomeDecidesBeforeTheUsersOwn) {
  testing_support::OwnHome home;
  // Cleared so that the usual credential is looked for in .codex under the test's own HOME and not
  // in a folder set by the surrounding environment.
  testing_support::EnvGuard codex_home(testing_support::EnvGuard::Unprefixed{}, "CODEX_HOME", std::nullopt);
  fs::create_directories(home.path() / ".codex");
  testing_support::spill(home.path() / ".codex" / "auth.json", "{}");  // the user is signed in
  testing_support::TempDir bare;
  EXPECT_TRUE(gui::MachineProbe().logged_in(workspace::AgentKind::codex));
  EXPECT_FALSE(gui::MachineProbe(bare.path()).logged_in(workspace::AgentKind::codex));  // the bare home has none
  testing_support::spill(bare.path() / "auth.json", "{}");
  EXPECT_TRUE(gui::MachineProbe(bare.path()).logged_in(workspace::AgentKind::codex));
  // Claude's home answers undecided: the user's own credential answers.
  EXPECT_TRUE(gui::MachineProbe(bare.path()).logged_in(workspace::AgentKind::claude));
}

// The record is filled crosswise: Muse has a path but no sign-in flag, Codex a flag but no path.
// This shows that being installed and being signed in are answered independently.
TEST(HostProbe, RecordedPathsAndFlags) {
  workspace::Host host;
  host.remote_claude_path = "/opt/claude";
  host.remote_muse_path = "/opt/muse";
  host.codex_authed = true;
  std::vector<workspace::AgentKind> asked;
  // The callback notes each kind it is asked about, so the test can tell an answer taken from a
  // flag from one that needed the callback. It captures `asked` by reference, so that vector is
  // declared before the probe.
  const gui::HostProbe probe(host, [&](workspace::AgentKind kind) {
    asked.push_back(kind);
    return kind == workspace::AgentKind::claude;
  });
  EXPECT_TRUE(probe.remote());
  EXPECT_EQ(probe.binary_path("claude"), "/opt/claude");
  EXPECT_TRUE(probe.binary_installed("muse"));
  EXPECT_FALSE(probe.binary_installed("codex"));
  EXPECT_EQ(probe.binary_path("codex"), std::nullopt);
  EXPECT_EQ(probe.binary_path("git"), std::nullopt);
  EXPECT_FALSE(probe.binary_installed("git"));

  EXPECT_TRUE(probe.logged_in(workspace::AgentKind::codex));  // codexAuthed, the checker not asked
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(probe.logged_in(workspace::AgentKind::muse));  // museAuthed unset: asked
  EXPECT_TRUE(probe.logged_in(workspace::AgentKind::claude));
  // Codex is missing from the list because its flag settled the answer, and the other two were
  // asked once each, in the order of the calls.
  EXPECT_EQ(asked, (std::vector{workspace::AgentKind::muse, workspace::AgentKind::claude}));
}

}  // namespace harness_probe_test
