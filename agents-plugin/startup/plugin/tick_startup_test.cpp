// The housekeeping tick in the running application: the real setup starts
// the real corrald on a slot port (in a network namespace of the test's own)
// and its link ticks on the blocking pool; an idle engine started on the
// other slot is seen idle, asked to retire and exits; the inventory runs
// once a period (shortened to a second here).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "tests/e2e/harness.hpp"

namespace tick_startup_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::eventually;

TEST(StartupTick, TheLocalLinkRetiresAnIdleEngineOnTheOtherSlot) {
  startup_support::World world;
  world.write_workspace(workspace::Workspace{});
  testing_support::LogCapture log;
  // Both outlive the test: the engine client's threads may tick a moment
  // past the application's end.
  static auto& schedule = *new cc::InventorySchedule(1s);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  agents_plugin::PluginOptions o;
  o.timings.engine_ready_wait = e2e::kStartWait;
  o.timings.tick.other_slot_every = 300ms;
  o.timings.inventory_schedule = &schedule;
  o.hooks.configure_engine = [&](cc::LocalEngineServices& s) {
    s.options.shipped_engine = world.bundle_engine;
    s.options.start.resolve_probes = [] {};
    s.options.start.answer_wait = e2e::kStartWait;
    s.options.start.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
    // The setup's housekeeping, counted.
    ASSERT_TRUE(s.housekeeping);
    s.housekeeping = [ticks, inner = s.housekeeping](const cc::ClientPtr& client) {
      ticks->fetch_add(1);
      inner(client);
    };
  };
  const auto refused = testing_support::in_own_netns([&] {
    testing_support::RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    const auto state = app.state<agents_plugin::AppState>();
    const cc::ClientPtr client = state->local_client();
    ASSERT_TRUE(eventually([&] { return client->is_ready(); }, e2e::kStartWait));
    const std::uint16_t primary = client->port.copy().value_or(0);
    ASSERT_TRUE(primary == cc::kSlotPortA || primary == cc::kSlotPortB) << primary;
    const std::uint16_t other = primary == cc::kSlotPortA ? cc::kSlotPortB : cc::kSlotPortA;
    EXPECT_TRUE(eventually([&] { return ticks->load() >= 2; }, 5s));

    // An idle engine of this user on the other slot, with the engine token.
    auto token = cc::local_token(world.app);
    ASSERT_TRUE(token);
    e2e::EngineConfig cfg;
    cfg.listen = e2e::EngineConfig::Listen::none;
    cfg.args = {"--port", std::to_string(other)};
    cfg.token = *token;
    auto idle = e2e::Engine::launch(cfg);
    ASSERT_TRUE(idle) << idle.error();
    ASSERT_TRUE(eventually([&] { return cc::probe_health_json(other).has_value(); }, e2e::kStartWait));
    const auto inventory_before = log.matching("INFO corrald.inventory ").size();
    const auto started = cc::Clock::now();

    const std::string idle_line =
        fmt::format("INFO corrald.other_slot_idle port={} — asking it to retire if still idle next check", other);
    const std::string retire_line = fmt::format("INFO corrald.other_slot_retire port={} outcome=requested", other);
    EXPECT_TRUE(eventually([&] { return !log.matching(retire_line).empty(); }, e2e::kWait))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(log.matching(idle_line).size(), 1u);
    EXPECT_TRUE((*idle)->wait_exit(e2e::kWait)) << "the idle engine did not retire";
    // The application's own engine goes on serving.
    EXPECT_TRUE(cc::probe_health_json(primary).has_value());

    // About one inventory a second meanwhile, never two at once.
    std::this_thread::sleep_for(1500ms);
    const double seconds = std::chrono::duration<double>(cc::Clock::now() - started).count();
    const auto inventories = log.matching("INFO corrald.inventory ").size() - inventory_before;
    EXPECT_GE(inventories, 1u);
    EXPECT_LE(static_cast<double>(inventories), seconds + 1.0);
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace tick_startup_test
