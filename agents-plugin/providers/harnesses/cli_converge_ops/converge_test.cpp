// Codex and Muse on real devices: the newest Codex release through a fake
// `gh`, reads and installs on this computer and a loopback host (each with a
// HOME of its own) from a loopback HTTPS server in a network namespace of the
// test's own, and this computer's update lock shared with Claude Code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync_test_support.hpp"
#include "agents-plugin/providers/harnesses/cli_converge_ops/converge.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace cli_converge_ops_test {
namespace {

namespace fs = std::filesystem;
using claude_cli::CliVersion;
using testing_support::EnvGuard;
using testing_support::HttpAnswer;
using testing_support::HttpsServer;
using sync_test_support::host;
using sync_test_support::row_states;
using sync_test_support::with_server;
using sync_test_support::write_file;

// These two objects also serve as identities: the case tables point at them, and the install test
// picks its target by comparing addresses.
const harness::InstallFacts kCodex = harness::codex::instance().install_facts();
const harness::InstallFacts kMuse = harness::muse::instance().install_facts();

// value() throws on a text that does not parse, so a mistyped version ends the test instead of
// comparing as something else.
CliVersion v(std::string_view text) { return CliVersion::parse(text).value(); }

HttpAnswer served(int status, std::string body) { return HttpAnswer{status, std::move(body), {}, 0}; }

// A program in <home>/.local/bin that prints `version_line` for --version.
void put_program(const fs::path& home, const std::string& name, const std::string& version_line) {
  // The program prints its line whatever its arguments are. The line stands in single quotes, so
  // it must not contain one.
  write_file(home / ".local/bin" / name, "#!/bin/sh\necho '" + version_line + "'\n", true);
}

// The fake vendor installer: notes its run in `log` (when given), puts the
// program printing `version_line` in place, then exits with `code`.
std::string installer(const std::string& name, const std::string& version_line, int code = 0,
                      const std::string& log = "", const std::string& tag = "") {
  std::string body;
  // The pause between start and end gives a second installer time to write its own start in
  // between if the two were not kept apart.
  if (!log.empty()) body += "echo 'start " + tag + "' >> '" + log + "'\nsleep 1\n";
  body += "mkdir -p \"$HOME/.local/bin\"\n";
  // With a nonzero code the program already there is left alone, so a failed install can be seen
  // to keep the old version.
  if (code == 0) {
    // The shell's printf writes a second script: for "Muse 1.4.0" the file has the line #!/bin/sh
    // and then echo "Muse 1.4.0".
    body += "printf '#!/bin/sh\\necho \"%s\"\\n' '" + version_line + "' > \"$HOME/.local/bin/" + name + "\"\n";
    body += "chmod +x \"$HOME/.local/bin/" + name + "\"\n";
  }
  if (!log.empty()) body += "echo 'end " + tag + "' >> '" + log + "'\n";
  // The greeting is printed last so that it becomes the tail of the standard error that the
  // install_output log line quotes.
  return body + "echo installer says hi\nexit " + std::to_string(code) + "\n";
}

std::string reading(const harness::InstallFacts& facts, const claude_cli::Device& device,
                    const cli_converge::Settings& s) {
  return claude_cli::reading_text(cli_converge::read_device(facts, device, s));
}

// `gh` as a script: checks its arguments, then prints `out` and exits `code`.
fs::path fake_gh(const fs::path& dir, const std::string& out, int code) {
  const fs::path gh = dir / "gh";
  // Wrong arguments end with 9, which latest reports as a feed that did not answer, so a changed
  // gh call fails the cases that expect a version. The '%s' prints `out` as it is, with or without
  // a final newline.
  write_file(gh,
             "#!/bin/sh\n"
             "[ \"$*\" = 'api repos/openai/codex/releases/latest --jq .tag_name' ] || { echo \"bad args: $*\" >&2; exit 9; }\n"
             "printf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n",
             true);
  return gh;
}

TEST(Latest, CodexReleaseTagsAndMuseWithoutAFeed) {
  struct Case {
    std::string out;
    int code;
    std::string expect;
  };
  // The first tag ends in a newline to show the trimming. "rust-v" and "rust-vnext" pass the
  // prefix test and fail in the parse, while the last case has a good tag but a failing exit
  // status.
  const std::vector<Case> cases{
      {"rust-v0.47.0\n", 0, "0.47.0"},
      {"rust-v0.48.0-alpha.2", 0, "0.48.0-alpha.2"},
      {"0.47.0", 0, "the release feed did not answer with a version"},
      {"rust-v", 0, "the release feed did not answer with a version"},
      {"rust-vnext", 0, "the release feed did not answer with a version"},
      {"", 0, "the release feed did not answer with a version"},
      {"rust-v0.47.0", 1, "the release feed did not answer"},
  };
  testing_support::TempDir dir("vantory-gh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    cli_converge::Settings s;
    // Each case overwrites the same gh file, so the cases have to run one after another.
    s.gh_program = fake_gh(dir.path(), c.out, c.code).string();
    const auto got = cli_converge::latest(kCodex, s);
    // Version and error are both compared as text, which lets one column of the table hold either
    // outcome.
    EXPECT_EQ(got ? got->text() : got.error(), c.expect);
  }

  testing_support::LogCapture log;
  cli_converge::Settings missing;
  missing.gh_program = (dir.path() / "no-such-gh").string();
  const auto none = cli_converge::latest(kCodex, missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("could not start gh: ")) << none.error();
  EXPECT_EQ(log.matching("WARN cli_converge.latest_failed harness=codex reason=could not start gh: ").size(), 1u);

  // The gh path still points at nothing, so this error also shows that Muse is turned away before
  // any program is started.
  EXPECT_EQ(cli_converge::latest(kMuse, missing).error(), "no release feed; newest device wins");
}

TEST(Read, VersionLinesOfEachProgramAndAnEmptyMarker) {
  struct Case {
    const harness::InstallFacts* facts;
    std::string line;  // empty: no program
    std::string expect;
  };
  // A program that answers without a version gives the same reading as no program.
  const std::vector<Case> cases{
      {&kCodex, "codex-cli 0.47.0", "0.47.0"},
      {&kMuse, "Muse 1.4.0", "1.4.0"},
      {&kCodex, "codex-cli nightly-build", "notInstalled"},
      {&kMuse, "", "notInstalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::OwnHome home;
    // The short PATH keeps a codex or muse installed elsewhere on this computer from answering
    // through the login shell fallback.
    EnvGuard path(EnvGuard::Unprefixed{}, "PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    if (!c.line.empty()) put_program(home.path(), std::string(c.facts->name), c.line);
    EXPECT_EQ(reading(*c.facts, claude_cli::this_computer(), {}), c.expect);
  }
  // The marker line is there but has no value, which is what the read script prints when no
  // program answers.
  EXPECT_EQ(cli_converge::version_from_marker("VANTORY_MUSE_VERSION=\n", "VANTORY_MUSE_VERSION"), std::nullopt);
  // Names under .invalid are reserved and do not resolve, so ssh fails and the reading is
  // unreachable rather than notInstalled.
  EXPECT_EQ(reading(kCodex, host("h-none", "nohost.invalid"), {}), "unreachable");
}

// A device already at (or above) the target prints the ALREADY line and
// fetches nothing, whatever word its program puts before the version.
TEST(Install, ADeviceAtTheTargetIsSkippedAndOneBehindInstalls) {
  struct Case {
    const harness::InstallFacts* facts;
    std::string installed;  // the version line; empty: none
    std::string served;     // the installer's version line
    int code;
    std::string error;  // empty: success
    // How many times the installer is fetched: 0 shows that the version check ended the script
    // before curl.
    std::size_t requests;
    // The version read back afterwards, which for a failed install is the old one.
    std::string after;
  };
  // The first three cases are at or above the target and fetch nothing; 0.50.1 is not lowered to
  // 0.47.0. The next two are behind or empty and install. The last two fetch an installer that
  // fails, with 1 for the plain exit code text and 137 for the memory text.
  const std::vector<Case> cases{
      {&kCodex, "codex-cli 0.47.0", "codex-cli 0.47.0", 0, "", 0, "0.47.0"},
      {&kCodex, "codex-cli 0.50.1", "codex-cli 0.47.0", 0, "", 0, "0.50.1"},
      {&kMuse, "Muse 1.4.0", "Muse 1.4.0", 0, "", 0, "1.4.0"},
      {&kCodex, "codex-cli 0.46.9", "codex-cli 0.47.0", 0, "", 1, "0.47.0"},
      {&kMuse, "", "Muse 1.4.0", 0, "", 1, "1.4.0"},
      {&kMuse, "Muse 1.3.0", "Muse 1.4.0", 1, "The installer exited with code 1", 1, "1.3.0"},
      {&kCodex, "codex-cli 0.46.0", "codex-cli 0.47.0", 137, "The installer ran out of memory", 1, "0.46.0"},
  };
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;  // control masters of its own
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    // The script's curl runs in the host's HOME and reads this file, which makes it accept the
    // test server's certificate.
    write_file(sshd.home() / ".curlrc", "cacert = \"" + server.ca().string() + "\"\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.installed + " " + std::to_string(c.code));
      const std::string name(c.facts->name);
      const CliVersion target = c.facts == &kCodex ? v("0.47.0") : v("1.4.0");
      // Removes the program of the previous case, which would otherwise count as installed, above
      // all in the case that starts with none.
      fs::remove_all(sshd.home() / ".local");
      if (!c.installed.empty()) put_program(sshd.home(), name, c.installed);
      server.route("/install.sh", served(200, installer(name, c.served, c.code)));
      // The server's list of requests grows through all the cases, so each one counts the
      // difference from here.
      const std::size_t before = server.requests_to("/install.sh").size();
      cli_converge::Settings s;
      s.installer_url = server.url("/install.sh");
      // A fresh capture for each case keeps the counts of exactly one log line from including
      // earlier cases.
      testing_support::LogCapture log;

      const auto result = cli_converge::install_on_device(*c.facts, host("h-box", "box"), target, s);

      if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(log.matching("WARN cli_converge.install_output harness=" + name +
                               " device=h-box stderr=installer says hi")
                      .size(),
                  1u);
      }
      EXPECT_EQ(server.requests_to("/install.sh").size() - before, c.requests);
      // A separate read over ssh checks what is really on the host, apart from what the install
      // reported.
      EXPECT_EQ(reading(*c.facts, host("h-box", "box"), s), c.after);
      if (c.requests == 0) {
        EXPECT_EQ(log.matching("INFO cli_converge.install_skipped harness=" + name +
                               " device=h-box reason=already_current version=" + c.after)
                      .size(),
                  1u);
      }
      // The lock file is there even for a skipped install, because the lock is taken before the
      // versions are compared.
      EXPECT_TRUE(fs::exists(sshd.home() / ".cache/vantory" / (name + "-cli-update.lock")));
    }
  });
}

TEST(Install, HostLockBusyAndAHostWithoutFlockOrPerl) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;  // control masters of its own
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    write_file(sshd.home() / ".curlrc", "cacert = \"" + server.ca().string() + "\"\n");
    // The host is behind the target, so the lock is what stops the first install, not the version
    // check.
    put_program(sshd.home(), "muse", "Muse 1.3.0");
    server.route("/install.sh", served(200, installer("muse", "Muse 1.4.0")));
    cli_converge::Settings s;
    s.installer_url = server.url("/install.sh");
    // One second is far below the 15 for which the holder keeps the lock, so the script gives up
    // first.
    s.lock_wait = std::chrono::seconds(1);
    const fs::path lock = sshd.home() / ".cache/vantory/muse-cli-update.lock";
    // The directory has to be there before the holder opens its file; the script that would create
    // it has not run yet.
    fs::create_directories(lock.parent_path());
    testing_support::FlockHolder holder(lock, std::chrono::seconds(15));
    const auto busy = cli_converge::install_on_device(kMuse, host("h-box", "box"), v("1.4.0"), s);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), claude_cli::kBusyText);
    // The busy exit comes before the install part of the script, so nothing is fetched.
    EXPECT_TRUE(server.requests_to("/install.sh").empty());

    testing_support::LogCapture log;
    // This alias reaches a host with neither flock nor perl, so the install goes ahead without
    // asking for the lock that the holder took above.
    const auto unlocked = cli_converge::install_on_device(kMuse, host("h-nolock", "box-nolock"), v("1.4.0"), s);
    EXPECT_TRUE(unlocked.has_value()) << unlocked.error();
    EXPECT_EQ(log.matching("WARN cli_converge.install_unlocked harness=muse device=h-nolock reason=no_flock_or_perl")
                  .size(),
              1u);
    // Both aliases lead to the same home, so the version installed through box-nolock is read back
    // through box.
    EXPECT_EQ(reading(kMuse, host("h-box", "box"), s), "1.4.0");
  });
}

// Here Codex first updates itself; the installer runs only when that fails.
TEST(Install, LocalCodexUpdateBeforeTheInstaller) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    put_program(home.path(), "codex", "codex-cli 0.46.0");
    server.route("/install.sh", served(200, installer("codex", "codex-cli 0.47.0")));
    const fs::path calls = home.path() / "codex-calls";
    // The fake codex notes its calls in this file, which is compared at the end of the test.
    EnvGuard record(EnvGuard::Unprefixed{}, "FAKE_CODEX_CALLS", calls.string());
    cli_converge::Settings s;
    s.installer_url = server.url("/install.sh");
    s.codex_program = VANTORY_FAKE_CODEX;
    {
      // With exit 0 the self-update counts as done and the function returns before the install
      // script.
      EnvGuard exit(EnvGuard::Unprefixed{}, "FAKE_CODEX_UPDATE_EXIT", "0");
      const auto updated = cli_converge::install_on_device(kCodex, claude_cli::this_computer(), v("0.47.0"), s);
      EXPECT_TRUE(updated.has_value()) << updated.error();
      EXPECT_TRUE(server.requests_to("/install.sh").empty());
    }
    {
      // The failed update falls through to the installer. The program in HOME still has to be
      // 0.46.0 at this point, or the script would skip the download and the count below would be
      // 0.
      EnvGuard exit(EnvGuard::Unprefixed{}, "FAKE_CODEX_UPDATE_EXIT", "1");
      const auto installed = cli_converge::install_on_device(kCodex, claude_cli::this_computer(), v("0.47.0"), s);
      EXPECT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(server.requests_to("/install.sh").size(), 1u);
    }
    std::ifstream in(calls);
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One line for each of the two installs: the second tried the update as well before it went to
    // the installer.
    EXPECT_EQ(lines, "update\nupdate\n");
    EXPECT_EQ(reading(kCodex, claude_cli::this_computer(), s), "0.47.0");
    // The lock file carries Claude Code's name although codex was installed, since one lock serves
    // both on this computer.
    EXPECT_TRUE(fs::exists(home.path() / ".cache/vantory/claude-cli-update.lock"));
  });
}

// Claude Code's install and Codex's on this computer hold one update lock:
// the second installer starts only after the first one ended.
TEST(Install, LocalClaudeAndCodexInstallsTakeTurns) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    const std::string order = (home.path() / "order").string();
    server.route("/codex.sh", served(200, installer("codex", "codex-cli 0.47.0", 0, order, "codex")));
    server.route("/claude.sh", served(200, installer("claude", "2.0.14 (Claude Code)", 0, order, "claude")));
    cli_converge::Settings codex;
    codex.installer_url = server.url("/codex.sh");
    // This program does not exist, so codex goes straight on to the installer, with the update
    // lock already held.
    codex.codex_program = (home.path() / "no-codex").string();
    // The default poll is 2 seconds; a short one lets the waiting side take the lock soon after it
    // is free.
    codex.lock_poll = std::chrono::milliseconds(50);
    claude_cli::Settings claude;
    claude.installer_url = server.url("/claude.sh");
    claude.lock_poll = std::chrono::milliseconds(50);

    // Each thread writes its own result, and both are read after the threads have been joined.
    std::expected<void, std::string> codex_done, claude_done;
    {
      // The jthreads join at the end of this block, so the results and the order file are complete
      // before the checks start.
      std::jthread a([&] { codex_done = cli_converge::install_on_device(kCodex, claude_cli::this_computer(), v("0.47.0"), codex); });
      std::jthread b([&] { claude_done = claude_cli::take_update_lock(v("2.0.14"), claude); });
    }
    EXPECT_TRUE(codex_done.has_value()) << codex_done.error();
    EXPECT_TRUE(claude_done.has_value()) << claude_done.error();
    std::ifstream in(order);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("start ")) << lines[0];
    // substr(6) drops "start ", so "start codex" must be followed by "end codex". Overlapping
    // installers would put the other start here.
    EXPECT_EQ(lines[1], "end " + lines[0].substr(6));
    EXPECT_TRUE(lines[2].starts_with("start ")) << lines[2];
    EXPECT_EQ(lines[3], "end " + lines[2].substr(6));
    // Either program may win the lock, so the test asks for two different pairs and not for a
    // fixed order.
    EXPECT_NE(lines[0], lines[2]);
  });
}

// The sync's device operations without the application.
struct DeviceOps : sync_test_support::SyncRecorder {
  // Supplies the calls that claude_cli::sync makes on a device, while the base records what the
  // sync publishes and restarts. The facts are kept by reference, so they must outlive this
  // object, as the file-level kMuse does.
  DeviceOps(const harness::InstallFacts& f, cli_converge::Settings s) : facts(f), settings(std::move(s)) {}
  const harness::InstallFacts& facts;
  cli_converge::Settings settings;
  claude_cli::Reading read(const claude_cli::Device& d) { return cli_converge::read_device(facts, d, settings); }
  // For Muse this is an error, and the sync then takes the newest installed version as its target.
  std::expected<CliVersion, std::string> latest() { return cli_converge::latest(facts, settings); }
  std::expected<void, std::string> install(const claude_cli::Device& d, const CliVersion& t) {
    return cli_converge::install_on_device(facts, d, t, settings);
  }
  std::string_view harness_word() const { return facts.name; }
};

// Muse has no release feed: the newest installed version (this computer's)
// is the target, and the host behind is brought to it.
TEST(Sync, MuseTakesTheNewestDevicesVersion) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    write_file(sshd.home() / ".curlrc", "cacert = \"" + server.ca().string() + "\"\n");
    // This computer has the higher version, 1.4.0 against 1.2.0, so it sets the target and the
    // host is the one behind.
    put_program(home.path(), "muse", "Muse 1.4.0");
    put_program(sshd.home(), "muse", "Muse 1.2.0");
    server.route("/install.sh", served(200, installer("muse", "Muse 1.4.0")));
    testing_support::LogCapture log;
    DeviceOps ops(kMuse, {});
    ops.settings.installer_url = server.url("/install.sh");

    // The third device cannot be reached: it must neither decide the target nor keep the host from
    // being updated.
    const auto final = claude_cli::sync(
        ops, {claude_cli::this_computer(), host("h-box", "box"), host("h-none", "nohost.invalid")});

    EXPECT_EQ(final.target, "1.4.0");
    EXPECT_EQ(final.target_source, claude_cli::TargetSource::newest_device);
    ASSERT_EQ(ops.published.size(), 3u);
    // The first published state comes from before the install, so the host still shows 1.2.0 as
    // behind.
    EXPECT_EQ(row_states(ops.published[0]),
              (std::vector<std::string>{"current:1.4.0", "behind:1.2.0", "unreachable:-"}));
    EXPECT_EQ(row_states(final), (std::vector<std::string>{"current:1.4.0", "current:1.4.0", "unreachable:-"}));
    // One download in all: this computer is already current and the unreachable host is not
    // installed on.
    EXPECT_EQ(server.requests_to("/install.sh").size(), 1u);
    // This computer is in the list as well although nothing was installed on it; the unreachable
    // host is not.
    EXPECT_EQ(ops.restarts, (std::vector<std::string>{"local@1.4.0", "h-box@1.4.0"}));
    EXPECT_EQ(log.matching("INFO cli_converge.installed harness=muse device=h-box version=1.4.0").size(), 1u);
  });
}

}  // namespace
}  // namespace cli_converge_ops_test
