// `harness_cli_sync` through the page's commands and the plug-in's state:
// while a Codex run is under way the Codex trigger is dropped, the Claude
// Code and Muse runs go on, and Muse's run brings a loopback host behind to
// the newest device's version.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/content/commands/command_test_instance.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace cli_converge_commands_test {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

using command_test::Instance;

void put_muse(const fs::path& home, const std::string& version) {
  const fs::path exe = home / ".local/bin/muse";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\necho 'Muse " << version << "'\n";
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
}

// Takes no argument and always installs 1.4.0. It writes under `$HOME`, so it changes the home of
// whichever machine runs it. The doubled backslashes leave `\n` for the shell's `printf` to turn
// into line ends.
constexpr std::string_view kMuseInstaller =
    "mkdir -p \"$HOME/.local/bin\"\n"
    "printf '#!/bin/sh\\necho \"Muse 1.4.0\"\\n' > \"$HOME/.local/bin/muse\"; chmod +x \"$HOME/.local/bin/muse\"\n";

// Looks at the newest record only, since earlier ones of the same run say `"syncing":true`. No
// record yet counts as not finished, so a wait cannot end before a run has published anything.
bool finished(const std::vector<std::string>& records) {
  return !records.empty() && records.back().find(R"("syncing":false)") != std::string::npos;
}

TEST(CliConvergeCommands, HarnessCliSyncSkipsTheHarnessUnderWayAndRunsTheOthers) {
  const auto refused = testing_support::in_own_netns([&] {
    // Narrows the search path to the system directories, so that a provider's program installed
    // elsewhere on the developer's machine is not picked up through it.
    EnvGuard path(EnvGuard::Unprefixed{}, "PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    testing_support::HttpsServer server;
    testing_support::OwnHome home;
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    EnvGuard ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string());
    EnvGuard feed("CLAUDE_RELEASES_URL", server.url("/latest"));
    EnvGuard installer("MUSE_INSTALLER_URL", server.url("/muse.sh"));
    // The guard above sets the certificate for this process and its children. A login through sshd
    // gets its own environment, so the host's curl learns of the test certificate from the
    // `.curlrc` in its home.
    std::ofstream(sshd.home() / ".curlrc") << "cacert = \"" << server.ca().string() << "\"\n";
    // With the release feed down and no Claude Code put in either home, the Claude Code run still
    // has to reach its final record.
    server.route("/latest", testing_support::HttpAnswer{503, "down", {}, 0});
    server.route("/muse.sh", testing_support::HttpAnswer{200, std::string(kMuseInstaller), {}, 0});
    // No Muse version is served anywhere, so the newest device decides: 1.4.0 here against 1.2.0
    // on the host makes the host the one device behind.
    put_muse(home.path(), "1.4.0");
    put_muse(sshd.home(), "1.2.0");

    Instance i;
    i.add_host("host-1", "box", "The box", true);
    {
      // The six-hourly Codex run is under way.
      std::lock_guard lock(i.state->cli_converge_mutex);
      // Only the name is entered and no Codex run exists, so nothing in the test takes it out
      // again; the last check relies on that.
      i.state->cli_converge_syncing.insert("codex");
    }
    testing_support::LogCapture log;
    EXPECT_EQ(i.call("harness_cli_sync"), "null");

    // The command answers before its threads are done, so both runs are polled for. On a timeout
    // the loop just ends, and the checks below fail with the records and log they print.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           !(finished(i.payloads("agents:cli-status", R"({"harness":"muse")")) &&
             finished(i.payloads("agents:cli-status", R"({"harness":"claude")")))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto muse = i.payloads("agents:cli-status", R"({"harness":"muse")");
    // Exactly three records: the first shows the host behind and the last shows it current. The
    // size must hold before `muse[0]` and `muse[2]` are read.
    ASSERT_EQ(muse.size(), 3u) << (muse.empty() ? "" : muse.back()) << "\n" << testing::PrintToString(log.lines());
    EXPECT_NE(muse[0].find(R"({"id":"host-1","label":"The box","version":"1.2.0","state":"behind")"),
              std::string::npos)
        << muse[0];
    EXPECT_NE(muse[2].find(R"({"id":"host-1","label":"The box","version":"1.4.0","state":"current")"),
              std::string::npos)
        << muse[2];
    EXPECT_TRUE(muse[2].starts_with(R"({"harness":"muse","target":"1.4.0","targetSource":"newestDevice",)"))
        << muse[2];
    EXPECT_TRUE(finished(i.payloads("agents:cli-status", R"({"harness":"claude")")));
    EXPECT_TRUE(i.payloads("agents:cli-status", R"({"harness":"codex")").empty());
    // This computer already has 1.4.0, so the host's install is the single fetch of the script.
    EXPECT_EQ(server.requests_to("/muse.sh").size(), 1u);

    EXPECT_EQ(log.matching("INFO cli_converge.setup_sync harnesses=claude,codex,muse").size(), 1u);
    EXPECT_EQ(log.matching("INFO cli_converge.sync_start harness=muse trigger=setup devices=2").size(), 1u);
    EXPECT_TRUE(log.matching("cli_converge.sync_start harness=codex").empty());
    EXPECT_EQ(log.matching("INFO cli_converge.target harness=muse version=1.4.0 source=newestDevice").size(), 3u);
    EXPECT_EQ(log.matching("INFO cli_converge.sync_done harness=muse devices=2").size(), 1u);
    // The two runs must have taken their own names out and left "codex" alone. The lock is
    // declared after the instance, so it is released before the state holding the mutex goes away.
    std::lock_guard lock(i.state->cli_converge_mutex);
    EXPECT_EQ(i.state->cli_converge_syncing, (std::set<std::string, std::less<>>{"codex"}));
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace cli_converge_commands_test
