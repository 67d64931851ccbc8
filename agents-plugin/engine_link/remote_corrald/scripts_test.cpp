#include "agents-plugin/engine_link/remote_corrald/scripts.hpp"

#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace scripts_test {

namespace {

using remote_corrald::EnsureFailed;
using remote_corrald::EnsureNeedPush;
using remote_corrald::EnsureOutcome;
using remote_corrald::EnsureReady;
using remote_corrald::PublishOutcome;

TEST(RemoteScriptsReaders, EnsureOutputTable) {
  struct Case {
    std::string output;
    EnsureOutcome want;
  };
  const std::vector<Case> cases = {
      {"VANTORY_CORRALD_STATE=ready\nVANTORY_CORRALD_TOKEN=abc\n", EnsureReady{"abc", std::nullopt}},
      {"VANTORY_CORRALD_KEPT=boxNewer\r\nVANTORY_CORRALD_STATE=ready\r\nVANTORY_CORRALD_TOKEN= abc \r\n",
       EnsureReady{"abc", "boxNewer"}},
      {"VANTORY_CORRALD_STATE=ready\nVANTORY_CORRALD_TOKEN=\n", EnsureFailed{"missingToken"}},
      {"VANTORY_CORRALD_STATE=failed\nVANTORY_CORRALD_REASON=socket Timeout!; rm -rf /\n",
       EnsureFailed{"socketTimeoutrmrf"}},
      {"VANTORY_CORRALD_STATE=failed\nVANTORY_CORRALD_REASON=\n", EnsureFailed{"remoteFailed"}},
      {"VANTORY_CORRALD_STATE=failed\n", EnsureFailed{"remoteFailed"}},
      {"VANTORY_CORRALD_STATE=ready\nVANTORY_CORRALD_STATE=needPush\n", EnsureNeedPush{}},
      {"noise\n  VANTORY_CORRALD_STATE=ready\n", EnsureFailed{"missingState"}},
      {"VANTORY_CORRALD_STATE=weird\n", EnsureFailed{"missingState"}},
      {"", EnsureFailed{"missingState"}},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_corrald::parse_ensure_output(c.output), c.want) << c.output;
}

TEST(RemoteScriptsReaders, PublishOutputAndMarkers) {
  using R = std::expected<PublishOutcome, std::string>;
  EXPECT_EQ(remote_corrald::parse_publish_output("VANTORY_CORRALD_PUBLISH=published\n"), R(PublishOutcome::Published));
  EXPECT_EQ(remote_corrald::parse_publish_output("VANTORY_CORRALD_PUBLISH=current\r\n"), R(PublishOutcome::Current));
  EXPECT_EQ(remote_corrald::parse_publish_output("VANTORY_CORRALD_PUBLISH=boxNewer\n"), R(PublishOutcome::BoxNewer));
  EXPECT_EQ(remote_corrald::parse_publish_output("VANTORY_CORRALD_PUBLISH=failed\nVANTORY_CORRALD_REASON=stageMissing\n"),
            R(std::unexpected("stageMissing")));
  EXPECT_EQ(remote_corrald::parse_publish_output("VANTORY_CORRALD_PUBLISH=failed\n"), R(std::unexpected("publishFailed")));
  EXPECT_EQ(remote_corrald::parse_publish_output("VANTORY_CORRALD_PUBLISH=maybe\n"),
            R(std::unexpected("publishUnconfirmed")));
  EXPECT_EQ(remote_corrald::parse_publish_output("junk\n"), R(std::unexpected("publishUnconfirmed")));

  EXPECT_EQ(remote_corrald::repaired_marker("x\nVANTORY_CORRALD_REPAIRED=rolled Back\nVANTORY_CORRALD_REPAIRED=z\n"),
            "rolledBack");
  EXPECT_EQ(remote_corrald::repaired_marker("VANTORY_CORRALD_STATE=ready\n"), std::nullopt);
  EXPECT_EQ(remote_corrald::marker_token("$(…)"), "remoteFailed");
  EXPECT_EQ(remote_corrald::marker_token(std::string(100, 'a')), std::string(64, 'a'));
}

// Every host path and value is one shell word, whatever it holds: a base with
// a quote, a space and a command substitution stays inert.
TEST(RemoteScriptsText, PathsAndValuesAreQuoted) {
  const std::string base = "/srv/it's $(touch pwned) x";
  const std::string script = remote_corrald::ensure_script(base, "id'; rm -rf /; '", 42, false);
  EXPECT_NE(script.find("mkdir -p '/srv/it'\\''s $(touch pwned) x/runtime'"), std::string::npos);
  EXPECT_NE(script.find("= 'id'\\''; rm -rf /; '\\''' ]"), std::string::npos);
  EXPECT_EQ(script.find("mkdir -p /srv"), std::string::npos);
  EXPECT_EQ(remote_corrald::socket_path("/b/"), "/b/runtime/corrald.sock");
  EXPECT_EQ(remote_corrald::support_file("/b", "install.lock"), "/b/support/vantory-engine.install.lock");
  // The token is never on the engine's command line: only its file is.
  EXPECT_NE(script.find("VANTORY_CORRALD_TOKEN_FILE="), std::string::npos);
  EXPECT_EQ(script.find("VANTORY_CORRALD_TOKEN=$("), script.rfind("VANTORY_CORRALD_TOKEN=$("));
}

// The steps before any script runs, with a transport that cannot connect:
// a failure after the probe step would show as "probeFailed".
TEST(RemoteEnsureSteps, FailuresBeforeTheInstallScript) {
  struct Case {
    transport::Transport transport;
    remote_corrald::HostFacts host;
    std::string reason;
    std::string logged;
  };
  const auto ssh = transport::Transport::ssh("no-such-host.invalid", "/nonexistent/ctl.sock");
  const std::vector<Case> cases = {
      {transport::Transport::local(), {"h1", "Linux", "x86_64", "/b"}, "remote corrald requires SSH transport",
       "remotecorraldrequiresSSHtransport"},
      {ssh, {"h2", "Linux", "x86_64", std::nullopt}, "remoteBaseRootMissing", "remoteBaseRootMissing"},
      {ssh, {"h3", "Linux", "x86_64", ""}, "remoteBaseRootMissing", "remoteBaseRootMissing"},
      // the record's platform is used as it is: no probe runs
      {ssh, {"h4", "Darwin", "arm64", "/b"}, "unsupportedPlatform", "unsupportedPlatform"},
      {ssh, {"h5", "Linux", "x86_64", "/b"}, "noBinary", "noBinary"},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture logs;
    remote_corrald::RemoteEnsure ensure(c.transport, c.host, remote_corrald::BundlePaths{});
    auto r = ensure.run();
    ASSERT_FALSE(r.has_value()) << c.host.id;
    EXPECT_EQ(r.error().reason, c.reason);
    const auto lines = logs.matching("WARN corrald.remote_ensure host_id=" + c.host.id + " outcome=failed dur_ms=");
    ASSERT_EQ(lines.size(), 1u) << c.host.id;
    EXPECT_TRUE(lines[0].ends_with(" reason=" + c.logged)) << lines[0];
    EXPECT_TRUE(logs.matching("corrald.remote_platform").empty());
  }
}

// The sequence's decisions against a scripted `ssh` first on PATH: it answers
// the probe, the install script and the upload with its publish with the
// texts the test gives, and counts the uploads.
TEST(RemoteEnsureSteps, SequenceAgainstScriptedAnswers) {
  testing_support::TempDir dir;
  const std::filesystem::path count = dir.path() / "uploads";
  std::filesystem::create_directories(dir.path() / "bin");
  const std::filesystem::path fake = dir.path() / "bin" / "ssh";
  std::ofstream(fake) << "#!/bin/sh\n"
                         "for a in \"$@\"; do last=\"$a\"; done\n"
                         "if [ \"$last\" != -s ]; then\n"
                         "  cat > /dev/null; echo x >> '" << count.string() << "'\n"
                         "  case \"$last\" in *\"read -r -N\"*) printf '%s\\n' \"$FAKE_PUBLISH\" ;; esac\n"
                         "  exit 0\n"
                         "fi\n"
                         "input=$(cat)\n"
                         "case \"$input\" in\n"
                         "  *VANTORY_PROBE_UNAME*) printf '%s\\n' \"$FAKE_PROBE\" ;;\n"
                         "  *vy_decision*) printf '%s\\n' \"$FAKE_ENSURE\" ;;\n"
                         "esac\n";
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string target = "x86_64-unknown-linux-musl";
  const std::filesystem::path build = dir.path() / "res" / "corrald" / target / "vantory-engine";
  std::filesystem::create_directories(build.parent_path());
  std::ofstream(build) << "engine bytes";
  testing_support::PathGuard path(testing_support::path_with_first((dir.path() / "bin").string()));

  struct Case {
    std::string probe, ensure, publish;
    std::string want;  // outcome, or "!" and the reason
    int uploads;
  };
  const std::string ready = "VANTORY_CORRALD_STATE=ready\nVANTORY_CORRALD_TOKEN=t0k";
  const std::string need = "VANTORY_CORRALD_STATE=needPush";
  const std::string linux_x86 = "VANTORY_PROBE_UNAME=Linux x86_64";
  const std::vector<Case> cases = {
      {linux_x86, ready, "", "ready", 0},
      {linux_x86, need, "VANTORY_CORRALD_PUBLISH=published", "!pushNotObserved", 1},
      {linux_x86, "VANTORY_CORRALD_STATE=failed\nVANTORY_CORRALD_REASON=tokenLocked", "", "!tokenLocked", 0},
      {linux_x86, need, "VANTORY_CORRALD_PUBLISH=failed\nVANTORY_CORRALD_REASON=promoteFailed", "!promoteFailed", 1},
      {linux_x86, need, "garbage", "!publishUnconfirmed", 1},
      {"no marker here", ready, "", "!unsupportedPlatform", 0},
      {"VANTORY_PROBE_UNAME=Linux riscv64", ready, "", "!unsupportedPlatform", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testing_support::EnvGuard probe(testing_support::EnvGuard::Unprefixed{}, "FAKE_PROBE", c.probe);
    testing_support::EnvGuard ensure_answer(testing_support::EnvGuard::Unprefixed{}, "FAKE_ENSURE", c.ensure);
    testing_support::EnvGuard publish(testing_support::EnvGuard::Unprefixed{}, "FAKE_PUBLISH", c.publish);
    std::filesystem::remove(count);
    testing_support::LogCapture logs;
    const std::string id = "fake-" + std::to_string(++n);
    remote_corrald::RemoteEnsure ensure(transport::Transport::ssh("fake", dir.path() / "c.sock"),
                                        remote_corrald::HostFacts{id, std::nullopt, std::nullopt, "/b"},
                                        remote_corrald::BundlePaths{dir.path() / "res", std::nullopt});
    auto r = ensure.run();
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, c.want.substr(1));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().reason;
      EXPECT_EQ(r->outcome, c.want);
      EXPECT_EQ(r->token, "t0k");
    }
    std::ifstream uploads(count);
    const std::string text((std::istreambuf_iterator<char>(uploads)), std::istreambuf_iterator<char>());
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), 'x')), c.uploads);
    if (c.probe == "no marker here") {
      EXPECT_EQ(logs.matching("corrald.remote_platform host_id=" + id + " source=probe os=- arch=- dur_ms=").size(), 1u);
      EXPECT_EQ(remote_corrald::cached_platform(id), std::nullopt);
    }
  }
}

TEST(RemoteEnsureSteps, LocalBuildCandidatesInOrder) {
  testing_support::TempDir dir;
  const auto put = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  };
  const std::string t = "x86_64-unknown-linux-musl";
  remote_corrald::BundlePaths bundle{dir.path() / "res", dir.path() / "app" / "bin" / "vantory"};
  EXPECT_EQ(remote_corrald::local_build_for(bundle, t), std::nullopt);
  const auto beside = put(dir.path() / "app" / "bin" / ".." / t / "release" / "vantory-engine");
  EXPECT_EQ(remote_corrald::local_build_for(bundle, t), beside);
  const auto nested = put(dir.path() / "res" / "resources" / "corrald" / t / "vantory-engine");
  EXPECT_EQ(remote_corrald::local_build_for(bundle, t), nested);
  std::filesystem::create_directories(dir.path() / "res" / "corrald" / t / "vantory-engine");  // not a file
  EXPECT_EQ(remote_corrald::local_build_for(bundle, t), nested);
  std::filesystem::remove(dir.path() / "res" / "corrald" / t / "vantory-engine");
  const auto first = put(dir.path() / "res" / "corrald" / t / "vantory-engine");
  EXPECT_EQ(remote_corrald::local_build_for(bundle, t), first);
  EXPECT_EQ(remote_corrald::local_build_for(remote_corrald::BundlePaths{}, t), std::nullopt);
}

}  // namespace

}  // namespace scripts_test
