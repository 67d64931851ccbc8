// The Codex sandbox probe on a loopback SSH host: fake_codex for the exits
// that the real program gives only by accident, the real Codex CLI (no
// network: a namespace of the test's own) for a sandbox that works. The
// host's `codex` is a wrapper that records each start. Also what the harness
// relies on of the real program here: `app-server` with the harness's MCP
// overrides, and `login status` and `logout` against the credential check.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/codex/codex_models/probe.hpp"
#include "agents-plugin/providers/harnesses/harness/codex.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace codex_host_test {

namespace {

namespace fs = std::filesystem;
using harness::codex::SandboxCache;

constexpr const char* kRealCodex = VANTORY_REAL_CODEX;
const std::string kFake = VANTORY_FAKE_CODEX;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = testing_support::slurp(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A program at `path` that appends its arguments to `calls` and runs
// `target` with `env` set (the host's sessions get none of the test's).
void wrapper(const fs::path& path, const fs::path& calls, const std::string& target, const std::string& env = "") {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\n" + env + "exec '" +
                                   target + "' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
}

class CodexSandboxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }
  fs::path calls() const { return sshd_.scratch() / "calls"; }

  remote_test::LoopbackSshd sshd_;
};

TEST_F(CodexSandboxHost, ProvenVerdictsAreKeptPerVersion) {
  struct Case {
    const char* what;
    const char* env;  // the fake's settings on the host
    std::optional<std::string> first;
    std::vector<std::string> first_calls;
  };
  const Case cases[] = {
      {"exit 0", "", std::nullopt, {"--version", "sandbox -- true"}},
      {"exit 1", "export FAKE_CODEX_SANDBOX_EXIT=1\n", "codexSandboxUnavailable",
       {"--version", "sandbox -- true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(calls(), ec);
    const fs::path codex = sshd_.home() / "bin" / "codex";
    wrapper(codex, calls(), kFake, c.env);
    SandboxCache cache;
    testing_support::LogCapture log;
    EXPECT_EQ(harness::codex::sandbox_probe(sshd_.transport(), "host-1", codex.string(), "autonomous", cache), c.first);
    EXPECT_EQ(lines_of(calls()), c.first_calls);
    const char* verdict = c.first ? "unavailable" : "ok";
    EXPECT_EQ(log.matching(std::string("codex.sandbox_probe host_id=host-1 version=codex-cli 0.169.0 verdict=") +
                           verdict)
                  .size(),
              1u);
    // The verdict is kept: the second probe reads the version only.
    EXPECT_EQ(harness::codex::sandbox_probe(sshd_.transport(), "host-1", codex.string(), "ask", cache), c.first);
    EXPECT_EQ(lines_of(calls()).size(), 3u);
    EXPECT_EQ(lines_of(calls()).back(), "--version");
    EXPECT_EQ(cache.find("host-1", "codex-cli 0.169.0"), std::optional<bool>(!c.first));
    // Another Codex version is probed again.
    wrapper(codex, calls(), kFake, std::string(c.env) + "export FAKE_CODEX_VERSION=0.170.0\n");
    EXPECT_EQ(harness::codex::sandbox_probe(sshd_.transport(), "host-1", codex.string(), "ask", cache), c.first);
    EXPECT_EQ(lines_of(calls()).back(), "sandbox -- true");
  }
}

TEST_F(CodexSandboxHost, UnknownVerdictsLetTheSpawnGoOnAndAreNotKept) {
  const fs::path codex = sshd_.home() / "bin" / "codex";
  wrapper(codex, calls(), kFake);
  SandboxCache cache;
  testing_support::LogCapture log;
  // An unreachable host: both runs fail, nothing is kept.
  EXPECT_EQ(harness::codex::sandbox_probe(sshd_.transport("box-down"), "host-2", codex.string(), "autonomous", cache),
            std::nullopt);
  EXPECT_EQ(cache.find("host-2", "unknown"), std::nullopt);
  EXPECT_EQ(log.matching("codex.sandbox_probe host_id=host-2 version=unknown verdict=unknown").size(), 1u);
  // No codex at that path: the version is unknown and the marker reads 127.
  EXPECT_EQ(harness::codex::sandbox_probe(sshd_.transport(), "host-3", "/no/such/codex", "ask", cache),
            "codexSandboxUnavailable");
  // Full access needs no sandbox: nothing runs.
  EXPECT_EQ(harness::codex::sandbox_probe(sshd_.transport(), "host-1", codex.string(), "fullAccess", cache),
            std::nullopt);
  EXPECT_FALSE(fs::exists(calls()));
}

// The real Codex proves its sandbox on the host: `codex sandbox -- true`
// exits 0. Codex refuses to set up its sandbox helpers under the temporary
// directory, so this host's files live outside it.
TEST(CodexSandboxRealHost, TheRealSandboxExitsZero) {
  if (::access(kRealCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kRealCodex;
  std::string base = "/var/tmp/vantory-codex-sandbox-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) GTEST_SKIP() << "cannot make a folder in /var/tmp";
  const testing_support::EnvGuard tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMPDIR", base);
  const auto refused = testing_support::in_own_netns([&] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    fs::create_directories(sshd.home() / ".codex");
    const fs::path calls = sshd.scratch() / "calls";
    const fs::path codex = sshd.home() / "bin" / "codex";
    wrapper(codex, calls, kRealCodex);
    SandboxCache cache;
    testing_support::LogCapture log;
    EXPECT_EQ(harness::codex::sandbox_probe(sshd.transport(), "host-1", codex.string(), "autonomous", cache),
              std::nullopt);
    EXPECT_EQ(cache.find("host-1", "codex-cli 0.169.0"), std::optional<bool>(true));
    EXPECT_EQ(log.matching("codex.sandbox_probe host_id=host-1 version=codex-cli 0.169.0 verdict=ok").size(), 1u);
    EXPECT_EQ(lines_of(calls), (std::vector<std::string>{"--version", "sandbox -- true"}));
  });
  std::error_code ec;
  fs::remove_all(base, ec);
  if (refused) GTEST_SKIP() << *refused;
}

class CodexProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRealCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kRealCodex;
    fs::create_directories(home_.path() / ".codex");
  }
  // `codex <args>` with stderr on stdout, within 30 s, in a network namespace.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::pair<int, std::string> out{-1, ""};
    const auto refused = testing_support::in_own_netns([&] {
      spawn_gate::Command cmd = spawn_gate::command("sh");
      std::string line = "exec '" + std::string(kRealCodex) + "'";
      for (const std::string& a : args) line += " " + a;
      cmd.args({"-c", line + " 2>&1"});
      subprocess::CaptureBudget budget;
      budget.timeout = std::chrono::seconds(30);
      auto ran = subprocess::capture_until(cmd, std::nullopt, budget);
      ASSERT_TRUE(ran) << ran.error().describe();
      out = {ran->status.code().value_or(-1), ran->stdout_bytes};
    });
    if (refused) out.second = *refused;
    return out;
  }
  testing_support::OwnHome home_;
  const testing_support::EnvGuard no_codex_home_{testing_support::EnvGuard::Unprefixed{}, "CODEX_HOME", std::nullopt};
};

// The overrides the launch code appends are ones `codex app-server` takes
// (it refuses a bad one at start): with them it still answers the model list.
TEST_F(CodexProgram, AppServerTakesTheMcpOverrides) {
  testing_support::TempDir dir{"codex-overrides"};
  const harness::McpServer server{"http://127.0.0.1:9/mcp/a1", "vantory-browser", "VANTORY_BROWSER_TOKEN"};
  for (const char* mode : {"ask", "autonomous"}) {
    const auto reg = harness::codex::instance().mcp_registration(server, mode);
    std::string args;
    for (const std::string& a : std::get<harness::McpOverrides>(reg).args) args += " " + transport::shell_quote(a);
    const fs::path program = dir.path() / (std::string("codex-") + mode);
    testing_support::spill(program, "#!/bin/sh\nexec '" + std::string(kRealCodex) + "' \"$@\"" + args + "\n");
    ::chmod(program.c_str(), 0755);
    std::expected<std::vector<std::string>, codex_models::Failure> lines;
    const auto refused =
        testing_support::in_own_netns([&] { lines = codex_models::exchange_local(program.string()); });
    if (refused) GTEST_SKIP() << *refused;
    ASSERT_TRUE(lines) << mode << ": " << codex_models::reason_word(lines.error());
    EXPECT_TRUE(codex_models::find_rpc_result(*lines)) << mode;
  }
}

// `login status` succeeds exactly when the credential check finds auth.json
// in the Codex home ("Not logged in" and a failure without it; 0.169.0 names
// an API key "API key configured", not "Logged in"); `logout` removes it.
TEST_F(CodexProgram, LoginStatusAndLogoutAgreeWithTheCredentialCheck) {
  const harness::Harness& codex = harness::codex::instance();
  const fs::path codex_home = home_.path() / ".codex";
  auto status = run({"login", "status"});
  EXPECT_NE(status.second.find("Not logged in"), std::string::npos) << status.second;
  EXPECT_NE(status.first, 0);
  EXPECT_EQ(codex.credential_in_home(codex_home), harness::Credential::no);
  EXPECT_FALSE(codex.credential_present());

  testing_support::spill(codex_home / "auth.json", R"({"OPENAI_API_KEY":"sk-test-0123456789"})");
  status = run({"login", "status"});
  EXPECT_EQ(status.second.find("Not logged in"), std::string::npos) << status.second;
  EXPECT_EQ(status.first, 0) << status.second;
  EXPECT_EQ(codex.credential_in_home(codex_home), harness::Credential::yes);
  EXPECT_TRUE(codex.credential_present());

  const auto logout = run({"logout"});
  EXPECT_EQ(logout.first, 0) << logout.second;
  EXPECT_NE(run({"login", "status"}).first, 0);
  EXPECT_EQ(codex.credential_in_home(codex_home), harness::Credential::no);
  EXPECT_FALSE(codex.credential_present());
}

}  // namespace

}  // namespace codex_host_test
