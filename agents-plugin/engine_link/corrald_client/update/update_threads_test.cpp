// The update threads against real engines: an old engine that exits in its
// grace period, one that stays and is stopped through a real tmux session,
// a baseline without an uptime, a remote engine that stays stale, and the
// continue thread's waits and entries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/update/update_threads.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace update_threads_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;

// Keeper for the tmux branch that records its calls, so the tests can tell which stops were tried.
// Its kill runs the real tmux command against a socket in the test's own directory.
class UpdThreadsKeeper : public cc::KeeperOps {
 public:
  // Sends upd_keeper_stop down the tmux branch whatever the port, so the label and plist stubs are
  // not used by it.
  bool launchd_mode() override { return false; }
  std::string channel() override { return "channels"; }
  std::vector<std::string> own_labels() override { return {}; }
  void launchctl_bootout(const std::string& label) override { calls.push_back("bootout " + label); }
  std::filesystem::path launch_agents_dir() override { return "/nonexistent"; }
  std::string tmux_socket() override { return socket; }
  std::string slot_session(std::uint16_t) override { return "vantory-engine-slot"; }
  std::expected<bool, std::string> kill_tmux_session(const std::string& sock, const std::string& session) override {
    calls.push_back("kill " + session);
    // tmux exits non-zero when it finds no such session. That becomes false, not an error, and
    // upd_keeper_stop treats both as "failed".
    const int rc = std::system(("tmux -S " + sock + " kill-session -t " + session + " 2>/dev/null").c_str());
    return rc == 0;
  }
  // Must stay declared before socket, whose initialiser reads dir.path().
  testing_support::TempDir dir{"fx-upd"};
  std::string socket = (dir.path() / "tmux.sock").string();  // the test's own tmux server
  std::vector<std::string> calls;
};

// Shortens the polls and limits. keeper_wait and legacy_wait keep their defaults of 3 s and 10 s,
// which the real tmux stop and the delayed legacy drop rely on for room.
cc::UpdateTimings upd_fast() {
  cc::UpdateTimings t;
  t.poll = 50ms;
  t.health_timeout = 300ms;
  t.remote_limit = 800ms;
  t.remote_poll = 50ms;
  t.continue_poll = 50ms;
  t.waiting_limit = 300ms;
  t.continue_limit = 5s;
  return t;
}

// Binds to loopback with port 0, which makes the kernel pick a free port, and reads the choice
// back with getsockname. The socket is closed before returning so that the engine can bind the
// same number.
std::uint16_t upd_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Records a baseline from the running engine. A failed probe or a missing member leaves the
// matching field empty, and with_uptime=false leaves the uptime out on purpose, to reach the
// branch that refuses to use the keeper.
cc::OldEngineIdentity upd_identity(std::uint16_t port, bool with_uptime) {
  cc::OldEngineIdentity id;
  const auto health = cc::probe_health_json(port);
  if (health && health->is_object()) {
    if (const auto* b = health->as_object().if_contains("buildId"); b && b->is_string()) id.build_id = std::string(b->as_string());
    if (const auto* u = health->as_object().if_contains("uptimeSeconds"); with_uptime && u && u->is_int64()) {
      // read_at is taken after the reply, so the expected uptime is not overestimated by the time
      // the probe took.
      id.uptime = cc::OldEngineIdentity::Uptime{static_cast<std::uint64_t>(u->as_int64()), cc::Clock::now()};
    }
  }
  return id;
}

TEST(UpdateThreads, LocalEngineRetiredKilledOrFailed) {
  const auto timings = upd_fast();
  {
    // Exits within the grace period: retired, no keeper action.
    auto engine = e2e::Engine::start(e2e::EngineConfig{});
    ASSERT_TRUE(engine) << engine.error();
    const std::uint16_t port = (*engine)->endpoint().port;
    auto primary = cc::CorraldClient::create(cc::Endpoint::local(port));
    primary->update_running.store(true);
    UpdThreadsKeeper keeper;
    // Destroys the engine 200 ms into a grace period of 5 s, so the wait ends through a probe that
    // gets no answer.
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      engine->reset();
    });
    testing_support::LogCapture log;
    const auto outcome = cc::run_local_update(
        cc::LocalUpdateJob{upd_identity(port, true), 5s, primary, nullptr, port, true, false}, keeper, timings);
    // Joined before the engine pointer leaves scope, since the thread resets it through a
    // reference.
    stopper.join();
    EXPECT_EQ(outcome, "retired");
    EXPECT_TRUE(keeper.calls.empty());
    EXPECT_EQ(log.matching(fmt::format("INFO corrald.update_now outcome=retired port={} plan=releaseAllThenKill", port)).size(), 1u);
    EXPECT_FALSE(primary->update_running.load());
  }
  {
    // Stays, and the baseline has no uptime: failed, nothing killed.
    auto engine = e2e::Engine::start(e2e::EngineConfig{});
    ASSERT_TRUE(engine) << engine.error();
    const std::uint16_t port = (*engine)->endpoint().port;
    auto primary = cc::CorraldClient::create(cc::Endpoint::local(port));
    primary->update_running.store(true);
    primary->update_pending.store(true);
    UpdThreadsKeeper keeper;
    // The engine keeps answering for the 300 ms of grace. With no uptime in the baseline the
    // result is "failed" before the keeper is asked, which is why calls stays empty below.
    const auto outcome = cc::run_local_update(
        cc::LocalUpdateJob{upd_identity(port, false), 300ms, primary, nullptr, port, false, false}, keeper, timings);
    EXPECT_EQ(outcome, "failed");
    EXPECT_TRUE(keeper.calls.empty());
    // It was set to true above, so this shows the failure branch clearing it.
    EXPECT_FALSE(primary->update_pending.load());
    EXPECT_FALSE(primary->update_running.load());
    EXPECT_TRUE(cc::probe_health_json(port)) << "the engine still runs";
  }
  {
    // Stays, the baseline has an uptime: its tmux session is killed.
    UpdThreadsKeeper keeper;
    const std::uint16_t port = upd_free_port();
    testing_support::TempDir home;
    // One temporary directory serves as both HOME and TMPDIR, which keeps the engine's files out
    // of the user's own.
    const std::string command = fmt::format("env HOME={0} TMPDIR={0} VANTORY_CORRALD_TOKEN=t {1} --port {2}",
                                            home.path().string(), e2e::corrald_path().string(), port);
    ASSERT_EQ(std::system(("tmux -S " + keeper.socket + " new-session -d -s vantory-engine-slot '" + command + "'").c_str()), 0);
    // Ends the tmux server even when an ASSERT leaves the block early. Being declared after
    // keeper, it is destroyed first, while the directory with the socket still exists.
    struct KillServer {
      std::string socket;
      ~KillServer() { (void)std::system(("tmux -S " + socket + " kill-server 2>/dev/null").c_str()); }
    } kill_server{keeper.socket};
    // tmux returns before the engine listens. The baseline can only be read once /health answers,
    // and an early probe failure would otherwise look like an engine that is gone.
    ASSERT_TRUE(testing_support::eventually([&] { return cc::probe_health_json(port).has_value(); }, 20s));
    auto primary = cc::CorraldClient::create(cc::Endpoint::local(port));
    auto legacy = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Legacy);
    primary->legacy.set({legacy});
    // Drops the legacy client at 1500 ms, well after the 500 ms grace period, so the job normally
    // reaches its wait for the drop with the client still listed.
    std::thread dropper([&] {
      std::this_thread::sleep_for(1500ms);
      primary->legacy.set({});
    });
    // The baseline matches the running engine, so the grace period runs out; having an uptime, the
    // job goes on to the keeper. The last argument turns on the wait for the legacy drop.
    const auto outcome = cc::run_local_update(
        cc::LocalUpdateJob{upd_identity(port, true), 500ms, primary, legacy, port, false, true}, keeper, timings);
    dropper.join();
    EXPECT_EQ(outcome, "killed");
    // Exactly one kill and no bootout.
    EXPECT_EQ(keeper.calls, std::vector<std::string>{"kill vantory-engine-slot"});
    EXPECT_FALSE(cc::probe_health_json(port));
  }
}

TEST(UpdateThreads, RemoteEngineStillStaleFails) {
  auto client = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/nonexistent.sock"));
  // The state is set by hand. StaleBinary is not Ready, so no pass within the 800 ms limit can
  // succeed.
  client->status.set(cc::CorraldStatus{cc::CorraldStatus::StaleBinary{"old", "new", true}});
  client->update_pending.store(true);
  client->update_running.store(true);
  testing_support::LogCapture log;
  EXPECT_EQ(cc::retire_remote_now(client, upd_fast()), "failed");
  EXPECT_EQ(log.matching("INFO corrald.update_now outcome=failed endpoint=host:h1").size(), 1u);
  // Both flags started as true; a failed remote update has to release them both.
  EXPECT_FALSE(client->update_pending.load());
  EXPECT_FALSE(client->update_running.load());
}

TEST(UpdateThreads, ContinueWaitsForTheSwapThenSendsEachOpenAgent) {
  using P = corrald_update::UpdateProgress;
  // a1 has no workflow runs and a2 has two, which decides between the log words "continue" and
  // "museResume".
  const std::vector<cc::ContinueEntry> entries{{"a1", "continue", 0}, {"a2", "resume the workflow", 2}};
  {
    auto app = std::make_shared<fx_test::TestEffectsApp>();
    auto primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, app);
    app->set_primary(primary);
    primary->update.set(P{P::Waiting{}});
    testing_support::LogCapture log;
    auto timings = upd_fast();
    timings.waiting_limit = cc::UpdateTimings{}.waiting_limit;  // the real 5 s
    const auto start = cc::Clock::now();
    cc::continue_after_update(entries, app, timings);
    EXPECT_GE(cc::Clock::now() - start, 5s);
    EXPECT_EQ(log.matching("WARN corrald.update_continue outcome=skipped reason=swapNotLanded agents=2").size(), 1u);
    // Giving up has to happen before any session is touched.
    EXPECT_TRUE(app->calls_with("spawn").empty());
  }
  {
    auto app = std::make_shared<fx_test::TestEffectsApp>();
    auto primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, app);
    app->set_primary(primary);
    // Only a2 is in the workspace, so a1 must be skipped as closed while a2 is still handled.
    app->put_workspace(fx_test::fx_workspace({{"a2", std::nullopt}}));
    // Stopping is neither landed nor waiting, so the loop keeps polling without starting the 300
    // ms waiting limit until Updated arrives at 200 ms.
    primary->update.set(P{P::Stopping{1}});
    std::thread landing([&] {
      std::this_thread::sleep_for(200ms);
      primary->update.set(P{P::Updated{}});
    });
    testing_support::LogCapture log;
    cc::continue_after_update(entries, app, upd_fast());
    landing.join();
    EXPECT_EQ(log.matching("INFO corrald.update_continue agent=a1 outcome=skipped reason=closed").size(), 1u);
    EXPECT_EQ(log.matching("INFO corrald.update_continue agent=a2 outcome=sent prompt=museResume runs=2").size(), 1u);
    // One of two entries was sent. The text stops at wait_ms= because the duration varies.
    EXPECT_EQ(log.matching("INFO corrald.update_continue outcome=done sent=1 of=2 wait_ms=").size(), 1u);
    // Order matters here: the session is started before its prompt is sent, and a1 causes no call
    // at all.
    EXPECT_EQ(app->calls(), (std::vector<std::string>{"spawn a2", "send a2 resume the workflow"}));
    EXPECT_EQ(app->emitted_with("gui:app-sent-turn"),
              std::vector<std::string>{R"(gui:app-sent-turn {"agentId":"a2","text":"resume the workflow"})"});
  }
}

}  // namespace

namespace {

// The wait for an updated engine to take over, against the real corrald: an
// engine that keeps its build id and a growing uptime is not replaced by the
// deadline; a baseline that said 500 s ten seconds ago meets a young engine
// (replaced); another build id, or nothing answering, is replaced.
TEST(UpdateThreads, WaitEngineReplacedRows) {
  auto engine = e2e::Engine::start(e2e::EngineConfig{});
  ASSERT_TRUE(engine) << engine.error();
  const std::uint16_t port = (*engine)->endpoint().port;
  // Only the poll is shortened; health_timeout stays at its default of 1 s.
  cc::UpdateTimings timings;
  timings.poll = 50ms;
  const cc::OldEngineIdentity same = upd_identity(port, true);
  // Without both fields the first row would pass without testing the comparison it is about.
  ASSERT_TRUE(same.uptime && same.build_id);
  cc::OldEngineIdentity restarted;
  // Expected uptime is 500 + 10 = 510 s. An engine just started reports a few seconds, for example
  // 3, and 3 + 1 < 510 means replaced. The build id is kept equal so that only the uptime can
  // decide.
  restarted.uptime = cc::OldEngineIdentity::Uptime{500, cc::Clock::now() - 10s};
  restarted.build_id = same.build_id;
  cc::OldEngineIdentity rebuilt;
  // No uptime is recorded, so the build id alone has to decide.
  rebuilt.build_id = "another-build";
  struct Row {
    const char* name;
    std::uint16_t port;
    std::optional<cc::OldEngineIdentity> identity;
    bool replaced;
  };
  // The last row reuses the matching identity on port 1, where no engine was started, to show that
  // a missing answer decides before any comparison.
  const std::vector<Row> rows = {
      {"same build, growing uptime", port, same, false},
      {"uptime of seconds where 500 s were", port, restarted, true},
      {"another build id", port, rebuilt, true},
      {"nothing answers", 1, same, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto start = cc::Clock::now();
    // The deadline counts from start, so the check below can use the same 700 ms.
    EXPECT_EQ(cc::wait_engine_replaced(r.port, r.identity, start + 700ms, timings), r.replaced);
    if (!r.replaced) {
      // A false result may only come once the deadline has passed, not after the first matching
      // probe.
      EXPECT_GE(cc::Clock::now() - start, 700ms);
    }
  }
}

}  // namespace

}  // namespace update_threads_test
