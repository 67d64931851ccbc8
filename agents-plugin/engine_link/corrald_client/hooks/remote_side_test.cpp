// The remote side of a host's engine cycle against a loopback sshd, with the
// real corrald as the build the application deploys: a host client's
// services run the whole cycle (ensure with its push, the ControlMaster's
// socket forward, the link, the hand-off factory), and the side's own
// failures.
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/hooks/remote_side.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/housekeeping.hpp"
#include "agents-plugin/engine_link/remote_corrald/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/build/build_info.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace hooks_remote_side_test {

namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;

std::string rs_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string rs_target() {
  utsname u{};
  ::uname(&u);
  return host::engine_target_triple(std::string(u.sysname), std::string(u.machine)).value_or("unsupported");
}


// Ends the control master at `control_path` (the fixture ends only its own).
struct RsMasterExit {
  fs::path control_path;
  ~RsMasterExit() {
    if (control_path.empty()) return;
    auto command = spawn_gate::command("ssh");
    command.args({"-O", "exit", "-o", transport::control_path_option(control_path), "box"});
    subprocess::CaptureBudget budget;
    budget.timeout = std::chrono::seconds(10);
    (void)subprocess::capture_until(command, std::nullopt, budget);
  }
};

class RsSync final : public cc::HostSyncHandle {
 public:
  explicit RsSync(std::atomic<int>& live) : live_(live) { ++live_; }
  ~RsSync() override { --live_; }

 private:
  std::atomic<int>& live_;
};

class RemoteSide : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
    host_.id = "h1";
    host_.alias = "box";
    host_.remote_base_root = (sshd_.home() / "base").string();
    const fs::path build = sshd_.scratch() / "bundle" / "corrald" / rs_target() / "vantory-engine";
    fs::create_directories(build.parent_path());
    fs::create_symlink(e2e::corrald_path(), build);
    options_.bundle.resource_dir = sshd_.scratch() / "bundle";
    options_.reload = [this]() -> std::expected<workspace::Workspace, std::string> {
      workspace::Workspace ws;
      ws.hosts.push_back(host_);
      return ws;
    };
    options_.host_sync = [this](const cc::ClientPtr&, const cc::Endpoint& endpoint, const std::string& token) {
      std::lock_guard lock(mutex_);
      sync_tokens_.push_back(token);
      sync_endpoints_.push_back(endpoint);
      return std::make_unique<RsSync>(live_syncs_);
    };
  }

  testing_support::OwnHome home_;
  remote_test::LoopbackSshd sshd_;
  testing_support::TempDir local_{"fx-rs"};
  workspace::Host host_;
  cc::RemoteSideOptions options_;
  std::mutex mutex_;  // guards sync_tokens_, sync_endpoints_
  std::vector<std::string> sync_tokens_;
  std::vector<cc::Endpoint> sync_endpoints_;
  std::atomic<int> live_syncs_{0};
};

TEST_F(RemoteSide, HostClientCycleDeploysForwardsAndServes) {
  // The application's store lives in a HOME of its own: the control socket
  // goes there, and its master is ended before that HOME goes.
  auto app = std::make_shared<fx_test::TestEffectsApp>(false);
  auto conn = cc::SystemRemoteSide(options_).host_conn(host_);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE(conn->has_value());
  EXPECT_EQ((*conn)->id, host_.id);
  EXPECT_EQ((*conn)->alias, "box");
  EXPECT_EQ((*conn)->remote_base_root, host_.remote_base_root);
  EXPECT_EQ((*conn)->control_path.parent_path(), fs::path(std::getenv("HOME")) / ".vantory" / "ssh");
  RsMasterExit master{(*conn)->control_path};

  const std::string local = (local_.path() / "h1.sock").string();
  // The record names the host's system: the client knows which build the host should run.
  utsname u{};
  ::uname(&u);
  host_.os = u.sysname;
  host_.arch = u.machine;
  cc::RemoteEngineServices services(app, options_);
  // The host's link runs the housekeeping tick too.
  services.housekeeping = cc::link_housekeeping(cc::TickEnv{});
  EXPECT_FALSE(services.load_token().has_value());
  EXPECT_EQ(services.remote_build("h1"), protocol::binary_build_id(e2e::corrald_path()));
  EXPECT_EQ(services.remote_build("h2"), std::nullopt);

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first);
    auto client = cc::CorraldClient::create(cc::Endpoint::remote("h1", local), cc::ClientRole::Primary, app);
    testing_support::LogCapture logs;
    cc::CycleResult result;
    std::thread cycle([&] { result = services.run_cycle(client); });
    // the first cycle uploads the whole engine build (over 100 MiB with the
    // sanitizers) and hashes it on the host: on a loaded machine that alone
    // can take most of the usual wait
    const bool ready = testing_support::eventually([&] { return client->is_ready(); }, std::chrono::seconds(90));
    if (ready) {
      // A "busy" no turn backs, quiet for over five minutes, settles on the next tick.
      (void)cc::note_agent_status(*client, "a-stale", "busy");
      client->last_output.with([](auto& m) { m["a-stale"] = cc::Clock::now() - std::chrono::seconds(301); });
      EXPECT_TRUE(testing_support::eventually([&] { return client->agent_status_word("a-stale") == "done"; }));
      EXPECT_EQ(logs.matching("INFO corrald.status_settled agent=a-stale reason=idle").size(), 1u);
    }
    client->stop();
    cycle.join();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(result) << result.error().reason << ": " << result.error().error;
    // The first cycle pushes the build; the second finds it and its forward in place.
    const std::string outcome = first ? "outcome=pushed" : "outcome=ready";
    EXPECT_EQ(logs.matching("INFO corrald.remote_ensure host_id=h1 " + outcome).size(), 1u);
    EXPECT_EQ(logs.matching("corrald.forward_repaired").size(), 0u);
    EXPECT_EQ(logs.matching("corrald.remote_build_unknown").size(), 0u);
    EXPECT_FALSE(client->unverified_engine.load());
  }
  // The master holds the forward: asking for it again is no error, and a
  // cancel drops it.
  const std::string remote = remote_corrald::socket_path(*host_.remote_base_root);
  EXPECT_TRUE(cc::unix_socket_connects(local));
  auto again = cc::socket_forward_control(**conn, "forward", local, remote);
  EXPECT_TRUE(again.has_value()) << again.error();
  auto cancelled = cc::socket_forward_control(**conn, "cancel", local, remote);
  EXPECT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_TRUE(testing_support::eventually([&] { return !cc::unix_socket_connects(local); }, e2e::kWait));

  const std::string token = rs_read(fs::path(*host_.remote_base_root) / "runtime" / "corrald-token");
  ASSERT_FALSE(token.empty());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(sync_tokens_, (std::vector<std::string>{token, token}));
  EXPECT_EQ(sync_endpoints_.front(), cc::Endpoint::remote("h1", local));
  EXPECT_EQ(live_syncs_.load(), 0) << "each hand-off ends with its link";
}

TEST_F(RemoteSide, FailuresOfTheSide) {
  cc::SystemRemoteSide side(options_);
  // No master behind the control path: both operations fail with their texts.
  const cc::HostConn nowhere{"h1", "box", local_.path() / "none.sock", host_.remote_base_root};
  for (const std::string op : {"forward", "cancel"}) {
    auto r = side.control_op(nowhere, op, (local_.path() / "l.sock").string(), "/r.sock");
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_TRUE(r.error().starts_with("ssh -O " + op + " (socket forward) exited with status ")) << r.error();
  }
  // A record without an alias is not reached over SSH.
  workspace::Host plain = host_;
  plain.alias.clear();
  auto none = side.host_conn(plain);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The ensure's reason word is the cycle's error; nothing is run on the host.
  host_.remote_base_root.reset();
  testing_support::LogCapture logs;
  auto app = std::make_shared<fx_test::TestEffectsApp>(false);
  cc::RemoteEngineServices services(app, options_);
  EXPECT_EQ(services.remote_build("h1"), std::nullopt) << "a record without its system";
  auto client = cc::CorraldClient::create(cc::Endpoint::remote("h1", (local_.path() / "h1.sock").string()),
                                          cc::ClientRole::Primary, app);
  const auto result = services.run_cycle(client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, "launchFailed");
  EXPECT_EQ(result.error().error, "remoteBaseRootMissing");
  EXPECT_EQ(logs.matching("WARN corrald.remote_ensure host_id=h1 outcome=failed").size(), 1u);
  EXPECT_FALSE(fs::exists(sshd_.home() / "base"));

  // Without a reader the workspace cannot be read.
  cc::SystemRemoteSide bare(cc::RemoteSideOptions{});
  EXPECT_FALSE(bare.reload_workspace().has_value());
  EXPECT_EQ(bare.start_host_sync(client, client->endpoint, "t"), nullptr);
}

}  // namespace

}  // namespace hooks_remote_side_test
