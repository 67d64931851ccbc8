#include "agents-plugin/hosts_and_terminals/host/provision.hpp"

#include <gtest/gtest.h>

#include "testing/shell.hpp"

namespace provision_test {

namespace {

TEST(ProvisionSteps, KnownStepLinesInOutputOrder) {
  const std::string output =
      "Reading package lists...\n"
      "[vantory-provision] installing Claude Code (native installer)\n"
      "  [vantory-provision] installing tmux  \r\n"
      "[vantory-provision] installing tmux\n"
      "[vantory-provision] installing tmux now\n"
      "[vantory-provision] installing something else\n"
      "[vantory-provision]installing mosh\n"
      "[vantory-provision] settling git.example.org host key\n"
      "[vantory-provision] settling other.example host key\n"
      "[vantory-provision] settling {git-host} host key\n"
      "VANTORY_PROVISION_PUBKEY=ssh-ed25519 AAAA\n"
      "[vantory-provision] generating account-level push key";
  EXPECT_EQ(host::provision_steps(output, "git.example.org"),
            (std::vector<std::string>{"installing Claude Code (native installer)", "installing tmux", "installing tmux",
                                      "settling git.example.org host key", "generating account-level push key"}));
  EXPECT_TRUE(host::provision_steps("", "git.example.org").empty());
}

// What a shell running the script's echo lines prints reads back step for
// step, the eighth with the git host written in.
TEST(ProvisionSteps, RealShellOutputOfTheScriptsEchoLines) {
  std::string script;
  std::vector<std::string> want;
  for (const auto step : host::kProvisionSteps) {
    script += "echo '[vantory-provision] " + std::string(step) + "'; echo noise; ";
    want.emplace_back(step);
  }
  const std::string settling = host::settling_host_key_step("git.example.org");
  EXPECT_EQ(settling, "settling git.example.org host key");
  script += "echo '[vantory-provision] " + settling + "'";
  want.push_back(settling);
  EXPECT_EQ(host::provision_steps(testing_support::sh_out(script), "git.example.org"), want);
}

}  // namespace

}  // namespace provision_test
