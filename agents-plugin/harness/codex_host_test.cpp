// The Codex sandbox probe on a loopback SSH host: fake_codex for the exits
// that the real program gives only by accident, the real Codex CLI (no
// network: a namespace of the test's own) for a sandbox that works. The
// host's `codex` is a wrapper that records each start.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/harness/codex.hpp"
#include "agents-plugin/remote_corrald/sshd_fixture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"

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

}  // namespace
