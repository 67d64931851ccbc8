// The Claude Code sync through the page's commands and the plug-in's state:
// the answers before any run, a manual run over this computer and a loopback
// host with the status events it sends, and a second trigger while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/cli_sync/app_ops.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/content/commands/command_test_instance.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace cli_sync_commands_test {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

using command_test::Instance;

// Lays out an installed Claude Code: the program sits in a file named after its version, and
// `.local/bin/claude` links to it. For 2.0.10 that is `.local/share/claude/versions/2.0.10`.
// `create_symlink` throws if the link exists, so call this once per home.
void put_claude(const fs::path& home, const std::string& version) {
  const fs::path exe = home / ".local/share/claude/versions" / version;
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\necho \"" << version << " (Claude Code)\"\n";
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(exe, home / ".local/bin/claude");
}

// Installs the version given as `$1`, in the same layout as `put_claude`: with 2.0.12 it writes
// `versions/2.0.12` and points the link there. `ln -sfn` replaces the link already present, where
// a plain `ln -s` would fail.
constexpr std::string_view kInstaller =
    "d=\"$HOME/.local/share/claude/versions\"; mkdir -p \"$d\" \"$HOME/.local/bin\"\n"
    "printf '#!/bin/sh\\necho \"%s (Claude Code)\"\\n' \"$1\" > \"$d/$1\"; chmod +x \"$d/$1\"\n"
    "ln -sfn \"$d/$1\" \"$HOME/.local/bin/claude\"\n";

TEST(CliSyncCommands, AnswerTheInitialStatusAndTheLocalSetup) {
  Instance i;
  EXPECT_EQ(i.call("claude_cli_status"),
            R"({"target":null,"targetSource":null,"syncing":false,"checkedAtMs":null,"devices":[]})");
  EXPECT_EQ(i.call("local_claude_setup_status"), R"("alreadyInstalled")");
  {
    // The command reads this flag under the same mutex.
    std::lock_guard lock(i.state->local_claude_mutex);
    i.state->local_claude_missing = true;
  }
  EXPECT_EQ(i.call("local_claude_setup_status"), R"("installTriggered")");
  // Setting the flag by hand gets the refusal without starting a run, so no thread, network or
  // installer is involved.
  i.state->claude_cli_syncing = true;  // a run under way
  EXPECT_EQ(i.call("claude_cli_sync"), "false");
  // No run exists that would clear the flag.
  i.state->claude_cli_syncing = false;
}

// This computer at 2.0.10 and a provisioned host at 2.0.12, the feed slow
// and then down: a second trigger while the run reads is refused, this
// computer is brought to 2.0.12, and the page sees read, updating, final.
TEST(CliSyncCommands, AManualRunBringsThisComputerUpAndPublishesEachStep) {
  const auto refused = testing_support::in_own_netns([&] {
    testing_support::HttpsServer server;
    testing_support::OwnHome home;
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    EnvGuard ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string());
    EnvGuard feed("CLAUDE_RELEASES_URL", server.url("/latest"));
    EnvGuard installer("CLAUDE_INSTALLER_URL", server.url("/install.sh"));
    testing_support::HttpAnswer down;
    down.status = 503;
    // The delay holds the run in its reading step for 1.5 s, long enough for the second trigger
    // below to find it still under way. The 503 then leaves the target to the newest device.
    down.delay_ms = 1500;
    server.route("/latest", down);
    testing_support::HttpAnswer script;
    script.body = std::string(kInstaller);
    server.route("/install.sh", script);
    // 2.0.12 on the host becomes the target, which puts this computer behind and leaves the host
    // with nothing to install.
    put_claude(home.path(), "2.0.10");
    put_claude(sshd.home(), "2.0.12");

    testing_support::LogCapture log;
    Instance i;
    i.add_host("host-1", "box", "The box", true);
    // Same address and label as host-1 but with `false` as the last argument. It must stay out of
    // the run: `devices=2` below counts this computer and host-1, and the final status may not
    // mention host-2.
    i.add_host("host-2", "box", "The box", false);
    EXPECT_EQ(i.call("claude_cli_sync"), "true");
    EXPECT_EQ(i.call("claude_cli_sync"), "false");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The flag drops when the run ends, so the events are read only after that, or after the
    // deadline.
    while (i.state->claude_cli_syncing && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto sent = i.payloads("agents:claude-cli-status");
    ASSERT_EQ(sent.size(), 3u);
    const std::string local_behind = R"({"id":"local","label":"This computer","version":"2.0.10","state":"behind")";
    const std::string local_updating = R"({"id":"local","label":"This computer","version":"2.0.10","state":"updating")";
    const std::string local_current = R"({"id":"local","label":"This computer","version":"2.0.12","state":"current")";
    const std::string host_current = R"({"id":"host-1","label":"The box","version":"2.0.12","state":"current")";
    // The first event comes after the versions are read and before any install: this computer is
    // known to be behind, and no check has been completed yet.
    EXPECT_NE(sent[0].find(local_behind), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find(R"("syncing":true,"checkedAtMs":null)"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(local_updating), std::string::npos) << sent[1];
    EXPECT_NE(sent[2].find(local_current), std::string::npos) << sent[2];
    EXPECT_NE(sent[2].find(host_current), std::string::npos) << sent[2];
    EXPECT_NE(sent[2].find(R"("syncing":false,"checkedAtMs":)"), std::string::npos) << sent[2];
    EXPECT_EQ(sent[2].find("host-2"), std::string::npos);
    EXPECT_TRUE(sent[2].starts_with(R"({"target":"2.0.12","targetSource":"newestDevice",)")) << sent[2];

    const auto records = i.payloads("agents:cli-status");
    ASSERT_EQ(records.size(), 3u);
    // The general event carries the same status with the harness put in front. `substr(1)` drops
    // the opening brace, so `{"target":...` becomes `{"harness":"claude","target":...`.
    EXPECT_EQ(records[2], R"({"harness":"claude",)" + sent[2].substr(1));
    EXPECT_EQ(i.call("claude_cli_status"), sent[2]);
    // One install, for this computer alone, and one feed request, so the refused trigger fetched
    // nothing.
    EXPECT_EQ(server.requests_to("/install.sh").size(), 1u);
    EXPECT_EQ(server.requests_to("/latest").size(), 1u);
    // The second trigger started nothing and said nothing.
    EXPECT_EQ(log.matching("INFO claude_cli.sync_start trigger=").size(), 1u);
    EXPECT_EQ(log.matching("INFO claude_cli.sync_start trigger=manual devices=2").size(), 1u);
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The start-up's loop: a "launch" run at once, then "scheduled" runs, and an
// end as soon as the state asks it to stop.
TEST(CliSyncLoop, RunsAtLaunchThenOnScheduleAndStopsAtOnce) {
  testing_support::OwnHome home;
  // Nothing is expected to listen on port 1 of the loopback address, so curl fails at once with
  // exit code 7, could not connect, and each run is short and needs no outside network.
  EnvGuard feed("CLAUDE_RELEASES_URL", "https://127.0.0.1:1/latest");
  testing_support::LogCapture log;
  Instance i;
  // Declared after the instance, so the thread is joined before the state it uses is destroyed,
  // also when an assertion leaves the test early.
  std::jthread loop([&](std::stop_token stop) {
    claude_cli::sync_loop(*i.state, std::move(stop), std::chrono::milliseconds(50));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Three finished runs cover the launch run and at least two scheduled ones, 50 ms being the
  // interval passed in.
  while (log.matching("claude_cli.sync_done").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto started = std::chrono::steady_clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto starts = log.matching("INFO claude_cli.sync_start trigger=");
  ASSERT_GE(starts.size(), 3u);
  EXPECT_NE(starts[0].find("trigger=launch devices=1"), std::string::npos) << starts[0];
  EXPECT_NE(starts[1].find("trigger=scheduled devices=1"), std::string::npos) << starts[1];
  // How many runs fit in before the stop varies, so the failures are compared with the starts: one
  // for each. Both counts are final because the loop has been joined.
  EXPECT_EQ(log.matching("WARN claude_cli.latest_failed reason=curl exit 7").size(), starts.size());
  std::lock_guard lock(i.state->claude_cli_status_mutex);
  // No host was added, so this computer is the only device, and its fresh home has no Claude Code.
  EXPECT_EQ(i.state->claude_cli_last_status.devices.size(), 1u);
  EXPECT_EQ(i.state->claude_cli_last_status.devices[0].state, claude_cli::DeviceState::not_installed);
}

// An install under way when the application ends is ended with it: the
// loop's stop reaches the installer, and the end waits for none of its 600 s.
TEST(CliSyncLoop, AnInstallUnderWayEndsWhenTheStateStops) {
  const auto refused = testing_support::in_own_netns([&] {
    testing_support::HttpsServer server;
    testing_support::OwnHome home;
    EnvGuard ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string());
    EnvGuard feed("CLAUDE_RELEASES_URL", server.url("/latest"));
    EnvGuard installer("CLAUDE_INSTALLER_URL", server.url("/install.sh"));
    testing_support::HttpAnswer latest;
    // The feed works here and names 2.0.12, while this computer has 2.0.10, so the launch run goes
    // on to an install.
    latest.body = "2.0.12\n";
    server.route("/latest", latest);
    testing_support::HttpAnswer script;
    // Far longer than the 5 s allowed below, so the test can pass only if the script is cut short,
    // not waited for.
    script.body = "sleep 120\n";
    server.route("/install.sh", script);
    put_claude(home.path(), "2.0.10");

    testing_support::LogCapture log;
    Instance i;
    std::jthread loop([&](std::stop_token stop) {
      // With an hour between runs, only the launch run happens within the test.
      claude_cli::sync_loop(*i.state, std::move(stop), std::chrono::hours(1));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The fetch of the script is the sign visible from outside that the install has begun.
    while (server.requests_to("/install.sh").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A failure here returns from the lambda with the loop still running; the `jthread` destructor
    // then requests the stop and joins.
    ASSERT_EQ(server.requests_to("/install.sh").size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the script's sleep has begun
    const auto started = std::chrono::steady_clock::now();
    loop.request_stop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A run that was cut short must clear the flag too; left set, it would make `claude_cli_sync`
    // answer false from then on.
    EXPECT_FALSE(i.state->claude_cli_syncing);
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace cli_sync_commands_test
