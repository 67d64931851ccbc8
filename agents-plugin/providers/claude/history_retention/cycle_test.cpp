// A host client's engine cycle, with the application's retention pass as its
// side's, against a loopback host that runs the real corrald: once the
// host's engine is ensured, the host's Claude settings keep the transcripts.
#include <sys/utsname.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/hooks/remote_side.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/claude/history_retention/enforce.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace cycle_test {

namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using history_retention::HistoryRetention;

// Ends the control master at `control_path` (the fixture ends only its own).
struct CyMasterExit {
  fs::path control_path;
  ~CyMasterExit() {
    if (!control_path.empty()) {
      remote_test::run_program({"ssh", "-O", "exit", "-o", transport::control_path_option(control_path), "box"});
    }
  }
};

TEST(RetentionCycle, AHostsCycleEnforcesRetentionOnTheLoopbackHost) {
  // The application's HOME holds the control socket; its master is ended
  // before that HOME goes.
  testing_support::OwnHome home;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir local("vantory-cy");

  utsname u{};
  ::uname(&u);
  workspace::Host record;
  record.id = "h-cycle";
  record.alias = "box";
  record.remote_base_root = (sshd.home() / "base").string();
  const std::string target = host::engine_target_triple(std::string(u.sysname), std::string(u.machine))
                                 .value_or("unsupported");
  const fs::path build = sshd.scratch() / "bundle" / "corrald" / target / "vantory-engine";
  fs::create_directories(build.parent_path());
  fs::create_symlink(e2e::corrald_path(), build);

  cc::RemoteSideOptions options;
  options.bundle.resource_dir = sshd.scratch() / "bundle";
  options.reload = [&record]() -> std::expected<workspace::Workspace, std::string> {
    workspace::Workspace ws;
    ws.hosts.push_back(record);
    return ws;
  };
  options.enforce_retention = history_retention::enforce_on_host;

  const fs::path settings = sshd.home() / ".claude" / "settings.json";
  fs::create_directories(settings.parent_path());
  testing_support::spill(settings, "{\"theme\":\"dark\",\"cleanupPeriodDays\":7}");

  auto conn = cc::SystemRemoteSide(options).host_conn(record);
  ASSERT_TRUE(conn.has_value() && conn->has_value());
  CyMasterExit master{(*conn)->control_path};

  auto app = std::make_shared<fx_test::TestEffectsApp>(false);
  cc::RemoteEngineServices services(app, options);
  auto client = cc::CorraldClient::create(cc::Endpoint::remote("h-cycle", (local.path() / "h.sock").string()),
                                          cc::ClientRole::Primary, app);
  testing_support::LogCapture logs;
  cc::CycleResult result;
  std::thread cycle([&] { result = services.run_cycle(client); });
  // the cycle uploads the whole engine build (over 100 MiB with the sanitizers)
  const bool ready = testing_support::eventually([&] { return client->is_ready(); }, std::chrono::seconds(90));
  client->stop();
  cycle.join();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(result) << result.error().reason << ": " << result.error().error;

  EXPECT_EQ(testing_support::slurp(settings), "{\n  \"theme\": \"dark\",\n  \"cleanupPeriodDays\": 36500\n}");
  EXPECT_EQ(history_retention::retention_of("h-cycle"), HistoryRetention::enforced);
  EXPECT_EQ(logs.matching("INFO corrald.history_retention host=h-cycle outcome=set").size(), 1u);
}

}  // namespace

}  // namespace cycle_test
