#include "agents-plugin/hosts_and_terminals/host/provision_script.hpp"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_NE(script.find("echo '[vantory-provision] installing Muse Code'\ntrue\n"), std::string::npos);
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

}  // namespace

}  // namespace provision_script_test
