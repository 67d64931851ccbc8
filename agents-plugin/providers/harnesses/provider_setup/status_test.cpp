// A provider's status on this computer with programs of the test's own in a
// HOME of its own: the version read from `--version`, the sign-in checks of
// each provider, and the Claude Code install's early answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/providers/claude/claude_login/fake_home.hpp"
#include "agents-plugin/providers/harnesses/provider_setup/install.hpp"
#include "agents-plugin/providers/harnesses/provider_setup/status.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace provider_setup_test {
namespace {

namespace fs = std::filesystem;
using provider_setup::Kind;
using testing_support::EnvGuard;

// An executable /bin/sh script at `path`.
void put_script(const fs::path& path, const std::string& body) {
  // Makes the missing parent folders as well, so a test can name a path such as .local/bin/codex
  // in an empty home.
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so the script is fully written and no
  // longer open for writing when it is started; Linux refuses to execute a file that is still open
  // for writing. A second call with the same path replaces the earlier script.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

bool logged(const testing_support::LogCapture& log, std::string_view text) {
  return !log.matching(text).empty();
}

// Each case writes a script, runs it through binary_version and compares the word found. The
// refused cases break one rule at a time: a wrong product name, no word after it, a letter in
// front, a character outside the allowed set, a word too long, the right line in second place, or
// a non-zero exit after a good line.
TEST(ProviderSetup, ReadsTheVersionFromTheFirstLineOnly) {
  struct Case {
    Kind kind;
    std::string script;
    std::optional<std::string> version;
  };
  // One character over the limit of 64 and made of digits only, so its length is the sole reason
  // for refusal.
  const std::string long_word(65, '1');
  const std::vector<Case> cases = {
      {Kind::codex, "echo 'codex-cli 0.160.1'\n", "0.160.1"},
      {Kind::codex, "printf '\\n  \\r\\ncodex-cli   0.169.0-alpha.2  \\n'\n", "0.169.0-alpha.2"},
      {Kind::codex, "echo 'codex 0.160.1'\n", std::nullopt},
      {Kind::codex, "echo 'codex-cli'\n", std::nullopt},
      {Kind::codex, "echo 'codex-cli v0.1'\n", std::nullopt},
      {Kind::codex, "echo 'codex-cli 0.1;rm'\n", std::nullopt},
      {Kind::codex, "echo 'codex-cli " + long_word + "'\n", std::nullopt},
      {Kind::codex, "echo 'other'; echo 'codex-cli 0.1.0'\n", std::nullopt},
      {Kind::codex, "echo 'codex-cli 0.160.1'; exit 1\n", std::nullopt},
      {Kind::codex, "echo 'Muse Code 1.4.4'\n", std::nullopt},
      {Kind::muse, "echo 'Muse Code 1.4.4 (build 2026-11-02)'\n", "1.4.4"},
      {Kind::muse, "echo 'Muse 1.4.4'\n", std::nullopt},
      {Kind::muse, "", std::nullopt},
  };
  testing_support::TempDir dir("provider-version");
  int n = 0;
  for (const Case& c : cases) {
    // A file of its own for each case (p0, p1 and so on), so no case can run the script of
    // another.
    const fs::path program = dir.path() / ("p" + std::to_string(n++));
    put_script(program, c.script);
    EXPECT_EQ(provider_setup::binary_version(c.kind, program), c.version) << c.script;
  }
  // Nothing exists at this path, so the program cannot be started, which reads as no version and
  // not as an error.
  EXPECT_EQ(provider_setup::binary_version(Kind::codex, dir.path() / "missing"), std::nullopt);
}

TEST(ProviderSetup, AVersionThatDoesNotComeInTimeIsNone) {
  testing_support::TempDir dir("provider-version");
  put_script(dir.path() / "codex", "sleep 30\necho 'codex-cli 0.1.0'\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(provider_setup::binary_version(Kind::codex, dir.path() / "codex", std::chrono::milliseconds(200)),
            std::nullopt);
  // The bound lies between the 200 ms deadline and the 30 s sleep, with room for a slow machine.
  // The sleep is a child of the shell and shares its output, so code that stopped only the shell
  // and then waited for the output to end would miss the bound too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ProviderSetup, FindsTheLocalBinFirstThenPathInOrder) {
  testing_support::OwnHome home;
  testing_support::TempDir a("path-a");
  testing_support::TempDir b("path-b");
  fs::create_directories(a.path() / "codex");  // a folder is not the program
  put_script(b.path() / "codex", "");
  // The double colon leaves an empty entry between the two folders, which must not end the search
  // before the second one.
  const std::string path = a.path().string() + "::" + b.path().string();
  EXPECT_EQ(provider_setup::find_binary(home.path(), path, "codex"), b.path() / "codex");
  // The copy in the second PATH folder stays in place, so the next check shows that the local bin
  // wins over it.
  put_script(home.path() / ".local/bin/codex", "");
  EXPECT_EQ(provider_setup::find_binary(home.path(), path, "codex"), home.path() / ".local/bin/codex");
  EXPECT_EQ(provider_setup::find_binary(home.path(), path, "muse"), std::nullopt);
}

// One home goes through five states in order: no program, program without sign-in, auth file, API
// key, and a program with an unknown version line. Each step builds on the files the earlier ones
// left, so the order matters.
TEST(ProviderSetup, CodexIsSignedInByItsAuthFileOrAnApiKey) {
  testing_support::OwnHome home;
  testing_support::TempDir empty("no-programs");
  EnvGuard path(EnvGuard::Unprefixed{}, "PATH", empty.path().string() + ":/usr/bin:/bin");
  // Unset, so that a value from the environment of whoever runs the tests cannot lead the check
  // away from .codex in the test's home.
  EnvGuard codex_home(EnvGuard::Unprefixed{}, "CODEX_HOME", std::nullopt);
  testing_support::LogCapture log;

  EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::codex)),
            R"({"provider":"codex","installed":false,"version":null,"signedIn":false,"viaApiKey":false})");
  EXPECT_TRUE(logged(log, "INFO provider.status provider=codex installed=false signed_in=false"));

  const fs::path codex = home.path() / ".local/bin/codex";
  // The script answers by its first argument. Its login answer depends on a file named key in
  // HOME, which lets the test switch the API key on later without a new script.
  put_script(codex,
             "case \"$1\" in --version) echo 'codex-cli 0.169.0';;\n"
             "login) if [ -f \"$HOME/key\" ]; then echo 'API key configured - sk-...'; exit 0; fi\n"
             "  echo 'Not logged in'; exit 1;;\nesac\n");
  EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::codex)),
            R"({"provider":"codex","installed":true,"version":"0.169.0","signedIn":false,"viaApiKey":false})");

  fs::create_directories(home.path() / ".codex");
  // An empty object is enough to count as signed in, even though the script's login answer is
  // still a failure.
  std::ofstream(home.path() / ".codex/auth.json") << "{}";
  EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::codex)),
            R"({"provider":"codex","installed":true,"version":"0.169.0","signedIn":true,"viaApiKey":false})");

  // With the auth file gone, the sign-in below can come only from what the program answers.
  fs::remove(home.path() / ".codex/auth.json");
  std::ofstream(home.path() / "key") << "";
  EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::codex)),
            R"({"provider":"codex","installed":true,"version":"0.169.0","signedIn":true,"viaApiKey":true})");

  // A first line of another form: installed, with no version.
  put_script(codex, "echo 'codex 0.169.0'\n");
  // The key file is still there, but the new script prints this one line for any argument and
  // exits with 0. An exit code of 0 from the login question is therefore not enough for a sign-in.
  EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::codex)),
            R"({"provider":"codex","installed":true,"version":null,"signedIn":false,"viaApiKey":false})");
}

TEST(ProviderSetup, MuseIsSignedInByAKeyOrItsAuthFile) {
  testing_support::OwnHome home;
  testing_support::TempDir bin("muse-bin");
  testing_support::TempDir config("muse-config");
  // The home has no local bin, so the program is found through PATH here.
  EnvGuard path(EnvGuard::Unprefixed{}, "PATH", bin.path().string() + ":/usr/bin:/bin");
  EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", config.path().string());
  put_script(bin.path() / "muse", "echo 'Muse Code 1.4.4 (nightly)'\n");
  struct Case {
    std::optional<std::string> key;
    bool auth_file;
    std::string json;
  };
  // An empty key counts as no key: it gives no sign-in by itself and does not hide the auth file
  // in the last case. Only a key that is set and not empty reports viaApiKey.
  const std::vector<Case> cases = {
      {std::nullopt, false,
       R"({"provider":"muse","installed":true,"version":"1.4.4","signedIn":false,"viaApiKey":false})"},
      {"", false, R"({"provider":"muse","installed":true,"version":"1.4.4","signedIn":false,"viaApiKey":false})"},
      {"mk-1", false, R"({"provider":"muse","installed":true,"version":"1.4.4","signedIn":true,"viaApiKey":true})"},
      {"", true, R"({"provider":"muse","installed":true,"version":"1.4.4","signedIn":true,"viaApiKey":false})"},
  };
  for (const Case& c : cases) {
    // None unsets the variable while an empty string sets it to empty, which are two separate
    // cases. The guard lives for one pass of the loop.
    EnvGuard key(EnvGuard::Unprefixed{}, "META_API_KEY", c.key);
    std::error_code ec;
    // Clears what an earlier case wrote, so the cases do not depend on their order.
    fs::remove_all(config.path() / "muse", ec);
    if (c.auth_file) {
      fs::create_directories(config.path() / "muse");
      std::ofstream(config.path() / "muse/auth.json") << R"({"token":"t"})";
    }
    EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::muse)), c.json)
        << c.key.value_or("<unset>");
  }
}

TEST(ProviderSetup, ClaudeCodeIsAskedWhetherItIsSignedIn) {
  claude_login_test::FakeClaudeHome home;
  testing_support::TempDir empty("no-programs");
  EnvGuard path(EnvGuard::Unprefixed{}, "PATH", empty.path().string() + ":/usr/bin:/bin");
  EnvGuard config(EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(provider_setup::provider_status_to_json(provider_setup::read_status(Kind::claude)),
            R"({"provider":"claude","installed":false,"version":null,"signedIn":false,"viaApiKey":false})");

  fs::create_directories(home.home() / ".local/bin");
  // The program is a symbolic link, which has to count as the regular file it leads to.
  fs::create_symlink(VANTORY_FAKE_CLAUDE, home.home() / ".local/bin/claude");
  const auto out = provider_setup::read_status(Kind::claude);
  EXPECT_TRUE(out.installed);
  // binary_version gives none for Claude, so this version is obtained in another way.
  EXPECT_TRUE(out.version.has_value());
  EXPECT_FALSE(out.signed_in);
  fs::create_directories(home.credentials().parent_path());
  std::ofstream(home.credentials()) << R"({"claudeAiOauth":{"accessToken":"t"}})";
  // Only the credentials file has changed since the last call, so the answer must be read anew and
  // not kept from before.
  EXPECT_TRUE(provider_setup::read_status(Kind::claude).signed_in);
}

TEST(ProviderSetup, ClaudeInstallAnswersAtOnceWhenInstalledAndFailsWithoutTheFeed) {
  testing_support::OwnHome home;
  testing_support::TempDir empty("no-programs");
  EnvGuard path(EnvGuard::Unprefixed{}, "PATH", empty.path().string() + ":/usr/bin:/bin");
  provider_setup::InstallEnv env;
  env.claude.feed_url = "https://127.0.0.1:1/latest";  // nothing listens there
  env.claude.installer_url = "https://127.0.0.1:1/install.sh";
  {
    // The capture ends with this block, so the later check for an absent start line looks only at
    // the second install.
    testing_support::LogCapture log;
    const auto failed = provider_setup::install_blocking(Kind::claude, env);
    // An assertion that ends the test, because asking for the error of a result that holds a value
    // is undefined.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "providerInstallFailed");
    EXPECT_TRUE(logged(log, "INFO provider.install_start provider=claude"));
    EXPECT_TRUE(logged(log, "WARN provider.install_failed provider=claude code=installer"));
  }
  // The unreachable addresses stay in force, so the success below can come only from finding this
  // program.
  put_script(home.path() / ".local/bin/claude", "echo '2.1.348 (Claude Code)'\n");
  testing_support::LogCapture log;
  EXPECT_TRUE(provider_setup::install_blocking(Kind::claude, env));
  EXPECT_FALSE(logged(log, "provider.install_start"));
}

TEST(ProviderSetup, CodexAndMuseInstallsNeedHomeAndAnInstaller) {
  testing_support::OwnHome home;
  provider_setup::InstallEnv env;
  // Without an installer function the call has to fail instead of calling through an empty one.
  env.script_install = nullptr;
  EXPECT_FALSE(provider_setup::install_blocking(Kind::codex, env));
  std::vector<Kind> asked;
  env.script_install = [&](Kind kind) -> std::expected<void, std::string> {
    asked.push_back(kind);
    // The installer's own text does not reach the caller, who gets the fixed code
    // providerInstallFailed.
    if (kind == Kind::muse) return std::unexpected("code=1");
    return {};
  };
  EXPECT_TRUE(provider_setup::install_blocking(Kind::codex, env));
  EXPECT_EQ(provider_setup::install_blocking(Kind::muse, env).error(), "providerInstallFailed");
  {
    EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    EXPECT_EQ(provider_setup::install_blocking(Kind::codex, env).error(), "providerInstallFailed");
  }
  // Each kind appears once: the call without HOME failed before it reached the installer.
  EXPECT_EQ(asked, (std::vector<Kind>{Kind::codex, Kind::muse}));
}

// Names are compared whole, with no change of case and no trimming.
TEST(ProviderSetup, NamesAreExact) {
  EXPECT_EQ(provider_setup::kind_named("claude"), Kind::claude);
  EXPECT_EQ(provider_setup::kind_named("muse"), Kind::muse);
  EXPECT_EQ(provider_setup::kind_named("codex"), Kind::codex);
  EXPECT_EQ(provider_setup::kind_named("Claude"), std::nullopt);
  EXPECT_EQ(provider_setup::kind_named("codex "), std::nullopt);
}

}  // namespace
}  // namespace provider_setup_test
