#include "agents-plugin/hosts_and_terminals/this_pc/this_pc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "testing/env_guard.hpp"

namespace this_pc_test {

namespace {

TEST(ThisPc, BoxRootFromClonePaths) {
  struct Case {
    std::string path;
    std::optional<std::string> root;
  };
  // Mixed slashes come out as forward ones. "/mnt/clones/web/agent-1" is accepted because its root
  // is "/mnt" itself; only roots below "/mnt/" are refused.
  const std::vector<Case> cases = {
      {"/home/dev/.vantory/clones/web/agent-1", "/home/dev/.vantory"},
      {R"(\home\dev\.vantory\clones\web\agent-1)", "/home/dev/.vantory"},
      {R"(/home/dev\.vantory/clones\web/agent-1)", "/home/dev/.vantory"},
      {"data/clones/web/agent-1", "data"},
      {"clones/web/agent-1", std::nullopt},
      {"/clones/web/agent-1", std::nullopt},
      {"/home/dev/clones/web/agent-1/", std::nullopt},
      {"/home/dev/clones//agent-1", std::nullopt},
      {"/home/dev/clone/web/agent-1", std::nullopt},
      {"/mnt/c/Users/dev/clones/web/agent-1", std::nullopt},
      {"/mnt/clones/web/agent-1", "/mnt"},
      {"/home/d\xff/clones/web/agent-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(this_pc::box_root_from_clone(c.path), c.root) << c.path;
}

TEST(ThisPc, DistroNameIsTheSameWithOrWithoutTheOverride) {
  {
    testing_support::EnvGuard dev("DEV_DISTRO", std::string("Other"));
    EXPECT_EQ(this_pc::distro_name(), "Vantory");
  }
  testing_support::EnvGuard dev("DEV_DISTRO", std::nullopt);
  EXPECT_EQ(this_pc::distro_name(), "Vantory");
}

TEST(ThisPc, ExecRefusesATransportWithoutCommands) {
  // WslExec keeps a reference, so the transport must be a named object that outlives it.
  const transport::Transport local = transport::Transport::local();
  this_pc_io::WslExec exec(local);
  auto refused = exec.exec("echo hi", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote seed requires an SSH transport");
}

TEST(ThisPc, ExecRunsTheScriptInTheBoxFromHomeWithItsInput) {
  distro_test::Standin s(VANTORY_WSL_STANDIN);
  s.seed("Vantory");
  const std::filesystem::path program(VANTORY_WSL_STANDIN);
  testing_support::EnvGuard path(testing_support::EnvGuard::Unprefixed{}, "PATH",
                                 program.parent_path().string() + ":/usr/bin:/bin");
  testing_support::EnvGuard state(testing_support::EnvGuard::Unprefixed{}, "WSL_STANDIN_DIR", s.state().string());
  const transport::Transport box = transport::Transport::wsl("Vantory");
  this_pc_io::WslExec exec(box);
  // `cat` echoes the input, proving that stdin reaches the script, and `pwd` then prints the
  // directory it started in, proving the change to the home directory.
  auto out = exec.exec("cat; pwd", "from stdin\n");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "from stdin\n" + (s.root("Vantory") / "root").string() + "\n");
  EXPECT_TRUE(out->exited_normally);
  EXPECT_EQ(out->exit_code, 0);
  // A non-zero exit is still a result, not an error: the expected holds a value, and 7 arrives in
  // exit_code.
  auto failed = exec.exec("exit 7", "");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 7);
}

}  // namespace

}  // namespace this_pc_test
