// Claude Code on real devices: this computer's install under the update
// lock, the release feed through the real curl, and a sync run over loopback
// hosts, each device with a HOME of its own; installers and the feed come
// from a loopback HTTPS server in a network namespace of the test's own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"

namespace claude_cli_device_test {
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

// Sets the status and body alone; whatever else an HttpAnswer carries keeps its default.
HttpAnswer ans(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Calling value() throws when the text is not a version, so a mistyped literal stops the test
// instead of being compared as something else.
CliVersion v(std::string_view text) { return CliVersion::parse(text).value(); }

// Claude Code as its installer leaves it: ~/.local/bin/claude linked to
// ~/.local/share/claude/versions/<v>.
void put_claude(const fs::path& home, const std::string& version) {
  // Calling this again with another version leaves the earlier version's file in place and only
  // moves the link, so the link decides which version `claude` answers with.
  const fs::path exe = home / ".local/share/claude/versions" / version;
  write_file(exe, "#!/bin/sh\necho \"" + version + " (Claude Code)\"\n", true);
  fs::create_directories(home / ".local/bin");
  // create_symlink fails on a path that exists, so an earlier link has to go first. fs::remove
  // deletes the link itself, not the file it points to, and does not mind when there is none.
  fs::remove(home / ".local/bin/claude");
  fs::create_symlink(exe, home / ".local/bin/claude");
}

// The fake vendor installer: puts the asked version in place, then exits
// with `code`.
std::string installer(int code = 0) {
  // The asked version arrives as the script's first argument. The directories are made whatever
  // `code` is; the program and its link are not.
  std::string body =
      "v=\"$1\"\n"
      "d=\"$HOME/.local/share/claude/versions\"\n"
      "mkdir -p \"$d\" \"$HOME/.local/bin\"\n";
  // A failing installer must leave the device as it was: the cases with codes 1 and 137 start at
  // 2.0.9 and expect to read 2.0.9 afterwards.
  if (code == 0) {
    // Two levels of quoting: the shell's printf turns %s into the version and \n into line breaks,
    // so for 2.0.14 the written program echoes "2.0.14 (Claude Code)". The -n of ln replaces an
    // existing link rather than following it.
    body +=
        "printf '#!/bin/sh\\necho \"%s (Claude Code)\"\\n' \"$v\" > \"$d/$v\"\n"
        "chmod +x \"$d/$v\"\n"
        "ln -sfn \"$d/$v\" \"$HOME/.local/bin/claude\"\n";
  }
  // The output line is printed before either exit, so a failing run has some output to be logged.
  body += "echo \"installer line for $v\"\nexit " + std::to_string(code) + "\n";
  return body;
}

// Only the two URLs point at the test server; the deadlines, lock wait and poll stay at their
// defaults until a test shortens them.
claude_cli::Settings settings_for(const HttpsServer& server, std::string_view installer_path = "/install.sh") {
  claude_cli::Settings s;
  s.feed_url = server.url("/claude-code-releases/latest");
  s.installer_url = server.url(installer_path);
  return s;
}

// Reads through the HOME in force at the moment of the call, so the test's OwnHome must still be
// alive.
std::string reading_here() { return claude_cli::reading_text(claude_cli::read_local()); }

// Every case asks for 2.0.14 and checks four things together: the result's text, the number of
// installer downloads, the version read afterwards and the log line that goes with the outcome.
TEST(LocalInstall, InstallsOnlyWhatIsBehindAndTellsTheInstallersOutcome) {
  struct Case {
    std::string installed;  // empty: none
    std::string route;
    HttpAnswer answer;
    std::string error;  // empty: success
    std::size_t requests;
    std::string after;
  };
  // The first two rows are at or above 2.0.14, so nothing is fetched. 2.0.9 counts as older only
  // when the parts compare as numbers; as text it would sort after 2.0.14. Code 137 is what a
  // shell reports for a process ended by SIGKILL (128 + 9), and 22 is curl's exit for an HTTP
  // error status.
  const std::vector<Case> cases{
      {"2.0.14", "/install.sh", ans(200, installer()), "", 0, "2.0.14"},
      {"2.0.20", "/install.sh", ans(200, installer()), "", 0, "2.0.20"},
      {"2.0.9", "/install.sh", ans(200, installer()), "", 1, "2.0.14"},
      {"", "/install.sh", ans(200, installer()), "", 1, "2.0.14"},
      {"2.0.9", "/install.sh", ans(200, installer(1)), "The installer exited with code 1", 1, "2.0.9"},
      {"2.0.9", "/install.sh", ans(200, installer(137)), "The installer ran out of memory", 1, "2.0.9"},
      {"2.0.9", "/install.sh", ans(404, "gone"), "The installer exited with code 22", 1, "2.0.9"},
  };
  with_server([&](HttpsServer& server) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.installed + " " + c.error);
      testing_support::OwnHome home;
      if (!c.installed.empty()) put_claude(home.path(), c.installed);
      server.clear_routes();
      server.route(c.route, c.answer);
      // All cases share one server and one route, so the count taken here is subtracted later to
      // leave this case's downloads alone.
      const std::size_t before = server.requests_to(c.route).size();
      testing_support::LogCapture log;

      const auto result = claude_cli::install_on_device(claude_cli::this_computer(), v("2.0.14"), settings_for(server));

      if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // A failed install logs the output exactly once, also when the download itself failed and
        // no installer ran.
        EXPECT_EQ(log.matching("WARN claude_cli.install_output device=local").size(), 1u);
      }
      EXPECT_EQ(server.requests_to(c.route).size() - before, c.requests);
      EXPECT_EQ(reading_here(), c.after.empty() ? "notInstalled" : c.after);
      if (c.requests == 0) {
        // The skip line names the version found, not the one asked for: the second case logs
        // 2.0.20 although 2.0.14 was the target.
        EXPECT_EQ(log.matching("INFO claude_cli.install_skipped device=local reason=already_current version=" +
                               c.installed)
                      .size(),
                  1u);
      }
      // The lock file is there after every outcome, skipped installs included, and it outlives the
      // lock: a leftover file does not mean that somebody holds it.
      EXPECT_TRUE(fs::exists(home.path() / ".cache/vantory/claude-cli-update.lock"));
    }
  });
}

TEST(LocalInstall, WaitsForAnotherHolderOfTheUpdateLockThenGivesUpBusy) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    put_claude(home.path(), "2.0.9");
    server.route("/install.sh", ans(200, installer()));
    // The path is built from $HOME, so it has to be asked for after OwnHome is in place.
    const fs::path lock = claude_cli::update_lock_path().value();
    // The holder locks this file before any install has run in the new HOME, so its directory has
    // to be made here.
    fs::create_directories(lock.parent_path());
    claude_cli::Settings s = settings_for(server);
    // The default poll of two seconds is longer than the one-second wait used below; 100 ms leaves
    // room for several tries within it.
    s.lock_poll = std::chrono::milliseconds(100);

    {
      // Held past the (shortened) wait: busy, nothing fetched.
      testing_support::FlockHolder holder(lock, std::chrono::seconds(10));
      // One second of waiting against a ten-second hold: the wait runs out while the lock is still
      // taken.
      s.lock_wait = std::chrono::seconds(1);
      const auto busy = claude_cli::take_update_lock(v("2.0.14"), s);
      ASSERT_FALSE(busy.has_value());
      EXPECT_EQ(busy.error(), claude_cli::kBusyText);
      // No request at all shows that the lock comes before the download, so a busy device costs no
      // traffic.
      EXPECT_TRUE(server.requests_to("/install.sh").empty());
    }
    {
      // Let go after 1.5 s: the install goes on and the wait is logged.
      testing_support::LogCapture log;
      testing_support::FlockHolder holder(lock, std::chrono::milliseconds(1500));
      // The wait is far longer than the 1.5 s hold, so the install gets its turn. The hold in turn
      // is above the one second from which a wait is logged, which the log check below needs.
      s.lock_wait = std::chrono::seconds(20);
      const auto done = claude_cli::take_update_lock(v("2.0.14"), s);
      EXPECT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(log.matching("INFO claude_cli.lock_waited device=local duration_ms=").size(), 1u);
      EXPECT_EQ(reading_here(), "2.0.14");
    }
  });
}

// Feeds hand-made script output to the outcome parser, without running anything.
TEST(LocalInstall, OutcomeWithoutAnExitMarkerDidNotFinish) {
  testing_support::LogCapture log;
  subprocess::Output out;
  // The "already" marker alone does not count as a finished run; without an exit marker the
  // outcome is an error.
  out.stdout_bytes = "VANTORY_CLAUDE_ALREADY=2.0.14\n";
  out.stderr_bytes = "half a line\n";
  EXPECT_EQ(claude_cli::report_install_outcome("h1", out).error(), "The installer did not finish");
  // The first exit marker decides, even when its value is empty: the later "=0" does not turn this
  // into a success, and the message ends right after "code ".
  out.stdout_bytes = "VANTORY_CLAUDE_INSTALL_EXIT=\nVANTORY_CLAUDE_INSTALL_EXIT=0\n";
  EXPECT_EQ(claude_cli::report_install_outcome("h1", out).error(), "The installer exited with code ");
  // Both calls report the same stderr for the same device, hence two lines.
  EXPECT_EQ(log.matching("WARN claude_cli.install_output device=h1 stderr=half a line").size(), 2u);
}

// Version and error text share the one `expect` field, since either way the outcome is compared as
// a string.
TEST(ReleaseFeed, ReadsOneVersionOverHttpsOnly) {
  struct Case {
    HttpAnswer answer;
    std::string path;  // requested instead of the route when set
    std::string expect;
  };
  // The newline after the version is accepted, while a version wrapped in HTML is refused. The
  // 300-byte body is over the feed's 256-byte limit, which curl reports as exit 63.
  with_server([&](HttpsServer& server) {
    const std::vector<Case> cases{
        {ans(200, "2.0.14\n"), "", "2.0.14"},
        {ans(200, "<html><body>2.0.14</body></html>"), "", "the release feed did not answer with a version"},
        {ans(404, "no"), "", "curl exit 22"},
        // A redirect is not followed, to http:// least of all.
        {ans(200, "2.0.14"), "/to-http/claude-code-releases/latest", "the release feed did not answer with a version"},
        {ans(200, std::string(300, '1')), "", "curl exit 63"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expect);
      server.route("/claude-code-releases/latest", c.answer);
      claude_cli::Settings s = settings_for(server);
      // Only the redirect case asks for another path. The normal route still answers 2.0.14 then,
      // so following redirects would not go unnoticed.
      if (!c.path.empty()) s.feed_url = server.url(c.path);
      const auto got = claude_cli::feed_latest(s);
      EXPECT_EQ(got ? got->text() : got.error(), c.expect);
    }
    const auto sent = server.requests_to("/claude-code-releases/latest");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().header("User-Agent"), "vantory/0.1.0");
    // Goes through all the requests the server saw, so a single one over plain http fails the
    // test.
    for (const auto& request : server.requests()) EXPECT_EQ(request.scheme, "https") << request.path;
  });
}

// This computer inside its WSL distribution, through the wsl.exe stand-in:
// the read script and the locked install run in the distribution with its
// HOME, the outcome is this computer's ("local"); a distribution not set up
// yet reads as not installed and refuses installs; one wsl.exe does not know
// reads as not installed, and a missing wsl.exe as unreachable.
TEST(LocalDistro, ReadsAndInstallsThroughTheDistribution) {
  distro_test::Standin standin(VANTORY_WSL_STANDIN);
  standin.seed("Vantory");
  const fs::path program_dir = fs::path(VANTORY_WSL_STANDIN).parent_path();
  const EnvGuard path(EnvGuard::Unprefixed{}, "PATH", program_dir.string() + ":" + std::string(::getenv("PATH")));
  const EnvGuard state(EnvGuard::Unprefixed{}, "WSL_STANDIN_DIR", standin.state().string());
  testing_support::OwnHome home;  // this computer's own HOME stays untouched
  claude_cli::Settings settings;
  settings.installer_url = "https://claude.test/install.sh";  // the stand-in's curl serves it
  settings.local_distro = claude_cli::LocalDistro{transport::Transport::wsl("Vantory")};
  const claude_cli::Device here = claude_cli::this_computer();
  const fs::path distro_home = standin.root("Vantory") / "root";

  EXPECT_EQ(claude_cli::reading_text(claude_cli::read_device(here, settings)), "notInstalled");
  {
    testing_support::LogCapture log;
    const auto installed = claude_cli::install_on_device(here, v("2.0.0"), settings);
    EXPECT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(log.matching("claude_cli.install_skipped").empty());
  }
  EXPECT_EQ(claude_cli::reading_text(claude_cli::read_device(here, settings)), "2.0.0");
  EXPECT_TRUE(fs::exists(distro_home / ".local/bin/claude"));
  EXPECT_TRUE(fs::exists(distro_home / ".cache/vantory/claude-cli-update.lock"));
  EXPECT_FALSE(fs::exists(home.path() / ".cache/vantory")) << "this computer's own lock is not the distribution's";
  // The script travels over stdin to `bash -s`, started in the distribution's home directory.
  EXPECT_NE(standin.calls().find("-d Vantory --cd ~ -e bash -s"), std::string::npos) << standin.calls();
  {
    testing_support::LogCapture log;
    EXPECT_TRUE(claude_cli::install_on_device(here, v("2.0.0"), settings).has_value());
    // The second install finds 2.0.0 in place and skips. It is logged as device=local although the
    // script ran in the distribution.
    EXPECT_EQ(log.matching("INFO claude_cli.install_skipped device=local reason=already_current version=2.0.0").size(),
              1u);
  }

  // Not set up yet: nothing is asked of wsl.exe.
  const std::string calls_before = standin.calls();
  claude_cli::Settings not_set_up = settings;
  // A LocalDistro without a transport differs from no LocalDistro at all: the latter would make
  // this computer read and install natively.
  not_set_up.local_distro = claude_cli::LocalDistro{};
  EXPECT_EQ(claude_cli::reading_text(claude_cli::read_device(here, not_set_up)), "notInstalled");
  EXPECT_EQ(claude_cli::install_on_device(here, v("2.0.0"), not_set_up).error(), "This PC is not set up yet");
  // An unchanged call record shows that both answers were given without starting wsl.exe.
  EXPECT_EQ(standin.calls(), calls_before);

  // A distribution wsl.exe does not know answers no version and finishes no install.
  claude_cli::Settings unknown = settings;
  // Here wsl.exe does start but the script never runs, so its output holds neither a version nor
  // an exit marker. That is why this reads as not installed rather than unreachable.
  unknown.local_distro = claude_cli::LocalDistro{transport::Transport::wsl("Other")};
  EXPECT_EQ(claude_cli::reading_text(claude_cli::read_device(here, unknown)), "notInstalled");
  EXPECT_EQ(claude_cli::install_on_device(here, v("2.0.0"), unknown).error(), "The installer did not finish");

  // Without wsl.exe the distribution cannot be asked.
  const EnvGuard bare(EnvGuard::Unprefixed{}, "PATH", "/usr/bin:/bin");
  EXPECT_EQ(claude_cli::reading_text(claude_cli::read_device(here, settings)), "unreachable");
  const auto missing = claude_cli::install_on_device(here, v("2.0.0"), settings);
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, as the rest is the reason the start failed.
  EXPECT_TRUE(missing.error().starts_with("could not start wsl: ")) << missing.error();
}

// The device operations without the application: real reads and installs.
struct DeviceOps : sync_test_support::SyncRecorder {
  // Must be filled in before the sync starts, as the read, the feed and the install all go by it.
  claude_cli::Settings settings;
  claude_cli::Reading read(const claude_cli::Device& d) { return claude_cli::read_device(d, settings); }
  std::expected<CliVersion, std::string> latest() { return claude_cli::feed_latest(settings); }
  std::expected<void, std::string> install(const claude_cli::Device& d, const CliVersion& t) {
    return claude_cli::install_on_device(d, t, settings);
  }
  // Ends up as harness=claude in the log lines of the shared sync, one of which is checked below.
  std::string_view harness_word() const { return "claude"; }
};

// This computer at 2.0.12, a host at 2.0.10 and one that cannot be reached,
// the feed down: the host is brought to 2.0.12 over ssh.
TEST(SyncOverHosts, BringsTheHostBehindToTheNewestDevicesVersion) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    put_claude(home.path(), "2.0.12");
    put_claude(sshd.home(), "2.0.10");
    // The host's curl runs with the host's HOME, so it learns to accept the test server's
    // certificate from a .curlrc there.
    write_file(sshd.home() / ".curlrc", "cacert = \"" + server.ca().string() + "\"\n");
    // With the feed failing, the target has to come from the devices: the newest reading is
    // 2.0.12, against 2.0.10 on the host.
    server.route("/claude-code-releases/latest", ans(503, "down"));
    server.route("/install.sh", ans(200, installer()));
    testing_support::LogCapture log;
    DeviceOps ops;
    ops.settings = settings_for(server);

    // The .invalid domain is reserved and never resolves, so the third device cannot be reached on
    // any network.
    const auto final = claude_cli::sync(
        ops, {claude_cli::this_computer(), host("h-box", "box"), host("h-none", "nohost.invalid")});

    EXPECT_EQ(final.target, "2.0.12");
    EXPECT_EQ(final.target_source, claude_cli::TargetSource::newest_device);
    ASSERT_EQ(ops.published.size(), 3u);
    // The first published state holds the bare readings, the second the host while its install
    // runs. The unreachable device keeps its row throughout and does not hold up the others.
    EXPECT_EQ(row_states(ops.published[0]),
              (std::vector<std::string>{"current:2.0.12", "behind:2.0.10", "unreachable:-"}));
    EXPECT_EQ(row_states(ops.published[1]),
              (std::vector<std::string>{"current:2.0.12", "updating:2.0.10", "unreachable:-"}));
    EXPECT_EQ(row_states(final), (std::vector<std::string>{"current:2.0.12", "current:2.0.12", "unreachable:-"}));
    // One download for three devices: this computer is already at the target, and no install is
    // tried on the unreachable one.
    EXPECT_EQ(server.requests_to("/install.sh").size(), 1u);
    EXPECT_TRUE(fs::exists(sshd.home() / ".local/share/claude/versions/2.0.12"));
    // This computer is listed too although nothing was installed on it, so restarts do not depend
    // on an install having taken place.
    EXPECT_EQ(ops.restarts, (std::vector<std::string>{"local@2.0.12", "h-box@2.0.12"}));
    EXPECT_EQ(log.matching("INFO cli_converge.installed harness=claude device=h-box version=2.0.12").size(), 1u);
  });
}

TEST(SyncOverHosts, RemoteLockBusyAndAHostWithoutFlockOrPerl) {
  with_server([&](HttpsServer& server) {
    testing_support::OwnHome home;
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    put_claude(sshd.home(), "2.0.10");
    write_file(sshd.home() / ".curlrc", "cacert = \"" + server.ca().string() + "\"\n");
    server.route("/install.sh", ans(200, installer()));
    claude_cli::Settings s = settings_for(server);
    s.lock_wait = std::chrono::seconds(1);
    // The host's lock lies in the host's own home, so the path is spelled out; update_lock_path()
    // would give this computer's.
    const fs::path lock = sshd.home() / ".cache/vantory/claude-cli-update.lock";
    fs::create_directories(lock.parent_path());
    {
      testing_support::FlockHolder holder(lock, std::chrono::seconds(15));
      // A host's script gives up with the same busy text as a local install, after the one-second
      // wait set above.
      const auto busy = claude_cli::install_on_device(host("h-box", "box"), v("2.0.12"), s);
      ASSERT_FALSE(busy.has_value());
      EXPECT_EQ(busy.error(), claude_cli::kBusyText);
      EXPECT_TRUE(server.requests_to("/install.sh").empty());

      // Without flock or perl the lock is not taken, and that is logged.
      testing_support::LogCapture log;
      // The holder is still alive here, so an install that took the lock would have to wait for
      // it. Success together with the warning shows that this one went ahead without it.
      const auto unlocked = claude_cli::install_on_device(host("h-nolock", "box-nolock"), v("2.0.12"), s);
      EXPECT_TRUE(unlocked.has_value()) << unlocked.error();
      EXPECT_EQ(log.matching("WARN claude_cli.install_unlocked device=h-nolock reason=no_flock_or_perl").size(), 1u);
    }
    // The install went through the other alias, yet this one reads 2.0.12: both lead to the same
    // home directory.
    EXPECT_EQ(claude_cli::reading_text(claude_cli::read_host(host("h-box", "box"), s)), "2.0.12");
  });
}

}  // namespace
}  // namespace claude_cli_device_test
