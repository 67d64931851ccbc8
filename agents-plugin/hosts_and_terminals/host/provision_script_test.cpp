#include "agents-plugin/hosts_and_terminals/host/provision_script.hpp"
#include "agents-plugin/hosts_and_terminals/host/provision.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace provision_script_test {

namespace {

TEST(ProvisionPubkey, FirstNonEmptyKeyLineAtTheLineStart) {
  struct Case {
    std::string output;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"VANTORY_PROVISION_PUBKEY=\nVANTORY_PROVISION_PUBKEY=ssh-ed25519 AAAA c\r\n", "ssh-ed25519 AAAA c"},
      {"VANTORY_PROVISION_PUBKEY=  ssh-ed25519 B  \nVANTORY_PROVISION_PUBKEY=ssh-ed25519 C", "ssh-ed25519 B"},
      {" VANTORY_PROVISION_PUBKEY=ssh-ed25519 indented\n", std::nullopt},
      {"VANTORY_PROVISION_PUBKEY=   \r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(host::parse_provision_pubkey(c.output), c.key) << c.output;
}

TEST(PostProvisionAuth, MarkersAsTheCheckPrintsThem) {
  struct Case {
    std::string output;
    std::optional<bool> claude;
    bool muse;
    bool codex;
  };
  const Case cases[] = {
      {"VANTORY_CLAUDE_READY=0\nVANTORY_CLAUDE_READY=1\n", true, false, false},
      {"VANTORY_CLAUDE_READY=0\r\nVANTORY_PROBE_MUSE_AUTHED=0\nVANTORY_PROBE_CODEX_AUTHED=1\n", false, false, true},
      {"  VANTORY_PROBE_MUSE_AUTHED=1\n", std::nullopt, true, false},
      {"VANTORY_PROBE_MUSE_AUTHED=10\nVANTORY_CLAUDE_READY=10\n", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const auto a = host::post_provision_auth(c.output);
    EXPECT_EQ(a.claude, c.claude) << c.output;
    EXPECT_EQ(a.muse, c.muse) << c.output;
    EXPECT_EQ(a.codex, c.codex) << c.output;
  }
  EXPECT_TRUE(host::parse_claude_authed("x\n VANTORY_CLAUDE_AUTHED=1 \n"));
  EXPECT_FALSE(host::parse_claude_authed("VANTORY_CLAUDE_AUTHED=0\nVANTORY_CLAUDE_READY=1\n"));
}

TEST(ProvisionScript, KeyPathCommentAndSlots) {
  EXPECT_EQ(host::remote_deploy_key_path("/home/u"), "/home/u/.ssh/id_vantory-stable");
  EXPECT_EQ(host::deploy_key_comment("devbox"), "vantory-stable-devbox");
  const host::ProvisionSources sources{"https://c.example/install.sh", "", "https://x.example/codex/install.sh",
                                       "https://n.example", "git.example.org"};
  // A label holding a slot's name and a quote stays text, quoted once.
  const std::string script =
      host::build_provision_script("/home/u/.ssh/id_vantory-stable", "vantory-stable-it's {key}", sources);
  EXPECT_NE(script.find("curl -fsSL https://c.example/install.sh | bash; true\n"), std::string::npos);
  EXPECT_NE(script.find("echo '[vantory-provision] installing Claude Code (native installer)'\ncurl"),
            std::string::npos);
  // No address: said so, nothing announced as installing, nothing fetched.
  EXPECT_NE(script.find("echo '[vantory-provision] no installer address for Muse Code: not installed'\n"),
            std::string::npos);
  EXPECT_EQ(script.find("installing Muse Code"), std::string::npos);
  EXPECT_EQ(host::provision_steps(
                "[vantory-provision] no installer address for Muse Code: not installed\n", "git.example.org"),
            std::vector<std::string>{"no installer address for Muse Code: not installed"});
  EXPECT_NE(script.find("curl -fsSL https://x.example/codex/install.sh | sh; true\n"), std::string::npos);
  EXPECT_NE(script.find("curl -fsSL https://n.example/nvm-sh/nvm/v0.40.3/install.sh | bash; true"), std::string::npos);
  EXPECT_NE(script.find("ssh-keygen -t ed25519 -N '' -C 'vantory-stable-it'\\''s {key}' -f "
                        "'/home/u/.ssh/id_vantory-stable'; true"),
            std::string::npos);
  EXPECT_NE(script.find("echo '[vantory-provision] settling git.example.org host key'"), std::string::npos);
  EXPECT_NE(script.find("$(cat '/home/u/.ssh/id_vantory-stable'.pub 2>/dev/null)"), std::string::npos);
  EXPECT_EQ(script.find("{git-host}"), std::string::npos);
  EXPECT_EQ(script.find("{nvm-files}"), std::string::npos);
}

std::string pst_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The block that adds the push key to the account's ssh configuration, run by
// sh in a home with a blank, a double quote and a backslash: ssh then reads
// the key's path back whole (a line it cannot read would stop every ssh of
// the account).
TEST(ProvisionScript, TheKeyInTheSshConfigurationSurvivesAnOddHome) {
  testing_support::TempDir dir("vantory-provision-key");
  const std::filesystem::path home = dir.path() / "j doe_\"q\\ x";
  std::filesystem::create_directories(home);
  const std::string key = host::remote_deploy_key_path(home.string());
  const std::string script = host::build_provision_script(key, "c", {"", "", "", "", "git.example.org"});
  const std::size_t from = script.find("CFG=");
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = script.find("\nfi\n", from);
  ASSERT_NE(to, std::string::npos);
  std::ofstream(dir.path() / "block.sh") << "mkdir -p \"$HOME/.ssh\"\n" << script.substr(from, to + 4 - from);
  const std::string quoted_home = "'" + home.string() + "'";  // the home holds no single quote
  ASSERT_EQ(std::system(("HOME=" + quoted_home + " sh '" + (dir.path() / "block.sh").string() + "'").c_str()), 0);
  const std::string cfg = (home / ".ssh" / "config").string();
  const std::string out = (dir.path() / "ssh-G").string();
  ASSERT_EQ(std::system(("ssh -G -F '" + cfg + "' git.example.org > '" + out + "' 2>&1").c_str()), 0)
      << pst_read(out);
  EXPECT_NE(pst_read(out).find("\nidentityfile " + key + "\n"), std::string::npos) << pst_read(out);
}

}  // namespace

}  // namespace provision_script_test
