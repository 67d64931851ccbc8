// The keeper side of the update threads against the real tmux keeper: an
// engine started on slot a through the keeper in a network namespace of its
// own (3044 is fixed), then stopped by the local update thread through
// SystemKeeperOps; and the launchd names and calls on a scripted launchctl.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/hooks/keeper_hooks.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/keeper/local_start.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/keeper_home.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace keeper_hooks_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cc = corrald_client;
using testing_support::EnvGuard;

// tmux of the test's own "vantory" server: whether it exited 0.
bool kh_tmux(const std::vector<std::string>& args) { return testing_support::own_tmux(args).has_value(); }

// A keeper home set up around the engine binary of the end-to-end harness.
struct KhWorld : testing_support::KeeperHome {
  KhWorld() : KeeperHome(e2e::corrald_path()) {}
};

// Pairs the engine's reported uptime with the local time at which it was read, which tells this
// engine process from a later one on the same port. If the probe fails or uptimeSeconds is not a
// signed integer, uptime stays unset, so callers must check it.
cc::OldEngineIdentity kh_identity(std::uint16_t port) {
  cc::OldEngineIdentity id;
  const auto health = cc::probe_health_json(port);
  if (health && health->is_object()) {
    if (const auto* u = health->as_object().if_contains("uptimeSeconds"); u && u->is_int64()) {
      id.uptime = cc::OldEngineIdentity::Uptime{static_cast<std::uint64_t>(u->as_int64()), cc::Clock::now()};
    }
  }
  return id;
}

// Runs the whole path: install, start through the keeper, update, and then proof that both the
// tmux session and the engine are gone.
TEST(SystemKeeperOps, StopsTheTmuxKeepersEngineOfTheSlot) {
  KhWorld world;
  keeper::launchd::ScriptedLaunchctl launchctl;
  // Everything that touches port 3044 runs inside the namespace, so an engine already on the
  // machine's port does not interfere. The return value is a reason when the namespace could not
  // be had.
  const auto refused = testing_support::in_own_netns([&] {
    ASSERT_TRUE(cc::local_token(world.app));
    engine::install::RunningBuildsFn none([] { return std::vector<std::string>{}; });
    const fs::path binary = cc::install_local_engine(world.app, world.bundle_engine, none);
    cc::LocalStartOptions options;
    // Replaces the option's probe step with one that does nothing.
    options.resolve_probes = [] {};
    options.answer_wait = e2e::kStartWait;
    options.launchctl = &launchctl;
    const auto started = cc::start_local_engine(world.app, 3044, binary, options);
    ASSERT_TRUE(started) << started.error().reason << ": " << started.error().error;

    cc::SystemKeeperOps ops(launchctl);
    const std::string session = ops.slot_session(3044);
    // Checks before the update that slot_session names the session the keeper really made.
    // Otherwise the later check that it is gone would pass for a wrong name too.
    ASSERT_TRUE(kh_tmux({"has-session", "-t", "=" + session})) << session << " is not the keeper's session";
    const auto identity = kh_identity(3044);
    // The update job is built from this identity, so a failed health probe has to stop the test
    // here rather than surface as a wrong outcome.
    ASSERT_TRUE(identity.uptime);

    cc::UpdateTimings timings;
    // Short intervals keep the test quick; the job itself is given 200 ms below.
    timings.poll = 50ms;
    timings.health_timeout = 300ms;
    auto primary = cc::CorraldClient::create(cc::Endpoint::local(3044));
    // Set by hand because run_local_update is called directly here; the check further down expects
    // the run to clear it.
    primary->update_running.store(true);
    const auto outcome =
        cc::run_local_update(cc::LocalUpdateJob{identity, 200ms, primary, nullptr, 3044, false, false}, ops, timings);
    // The outcome word alone is not trusted: the session, the health answer and the running flag
    // are each checked after it.
    EXPECT_EQ(outcome, "killed");
    EXPECT_FALSE(kh_tmux({"has-session", "-t", "=" + session}));
    EXPECT_FALSE(cc::probe_health_json(3044));
    EXPECT_FALSE(primary->update_running.load());

    // Nothing left to kill: no session was killed; a server that never ran neither.
    EXPECT_EQ(ops.kill_tmux_session(ops.tmux_socket(), session), false);
    // A socket name with no server behind it must give false like a missing session, not an error,
    // since tmux itself did run.
    EXPECT_EQ(ops.kill_tmux_session("vantory-none", session), false);
  });
  // A machine that does not allow the namespace skips the test instead of failing it.
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_TRUE(launchctl.calls().empty()) << "no launchd on Linux";
}

// Covers the error side of kill_tmux_session, which is distinct from the false for a tmux that ran
// and exited with a failure.
TEST(SystemKeeperOps, TmuxThatCannotRunIsAnError) {
  testing_support::TempDir empty;
  // PATH points at an empty directory, so no tmux can be found.
  testing_support::PathGuard path(empty.path().string());
  cc::SystemKeeperOps ops;
  const auto killed = ops.kill_tmux_session("vantory", "vantory-engine-channels-3044");
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(killed.error().starts_with("run tmux: ")) << killed.error();
}

// Uses a scripted launchctl that records its calls, so the launchd names and arguments can be
// checked without launchd.
TEST(SystemKeeperOps, LaunchdNamesAndBootout) {
  testing_support::OwnHome home;
  // Both variables are unset for the test, since the caller's environment could otherwise change
  // the labels or the keeper mode expected below.
  EnvGuard no_port_base{"PORT_BASE", std::nullopt};
  EnvGuard no_keeper{"ENGINE_KEEPER", std::nullopt};
  keeper::launchd::ScriptedLaunchctl launchctl;
  cc::SystemKeeperOps ops(launchctl);
  EXPECT_FALSE(ops.launchd_mode());
  EXPECT_EQ(ops.channel(), "channels");
  // The order matters too: the comparison is on the whole vector, and the next check takes the
  // second entry as slot b.
  EXPECT_EQ(ops.own_labels(),
            (std::vector<std::string>{"com.vantory.engine.channels.a", "com.vantory.engine.channels.b"}));
  // The label the update thread builds from the channel is one of the own labels.
  EXPECT_EQ("com.vantory.engine." + ops.channel() + ".b", ops.own_labels()[1]);
  EXPECT_EQ(ops.launch_agents_dir(), home.path() / "Library" / "LaunchAgents");
  EXPECT_EQ(ops.tmux_socket(), "vantory");
  EXPECT_EQ(ops.slot_session(3045), "vantory-engine-channels-3045");
  ops.launchctl_bootout("com.vantory.engine.channels.a");
  // Exactly one call is expected, with the label placed in the gui domain of the current user.
  EXPECT_EQ(launchctl.calls(), (std::vector<std::vector<std::string>>{
                                   {"bootout", "gui/" + std::to_string(::getuid()) + "/com.vantory.engine.channels.a"}}));
}

}  // namespace

}  // namespace keeper_hooks_test
