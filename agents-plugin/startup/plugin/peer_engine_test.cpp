// The running plug-in and the other installation's engine: with a real
// corrald of the nightly flavour on the first peer port, the application's
// local engine client attaches it as its peer by itself, and its link comes
// up; one started later is attached at once by a spawn's peer refresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/engine_link/corrald_client/peer/peer_attach.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "kit/dirs.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "tests/e2e/harness.hpp"

namespace peer_engine_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;

// The sibling's engine as it runs: this installation's token, the nightly
// flavour, the first peer port; none when it did not answer.
std::unique_ptr<e2e::Engine> pe_start_nightly(const kit::AppHandle& dirs) {
  // The engine gets the same token as this installation's client uses, as the two must agree for
  // the link to come up.
  const auto token = cc::local_token(dirs);
  if (!token) {
    ADD_FAILURE() << token.error().describe();
    return nullptr;
  }
  e2e::EngineConfig cfg;
  // The harness is given no listener of its own; the port comes from the arguments instead.
  cfg.listen = e2e::EngineConfig::Listen::none;
  cfg.args = {"--port", std::to_string(cc::kPeerPortA)};
  cfg.token = *token;
  cfg.env = {{"VANTORY_CORRALD_FLAVOR", std::string(cc::kPeerFlavour)}};
  auto nightly = e2e::Engine::launch(cfg);
  if (!nightly) {
    ADD_FAILURE() << nightly.error();
    return nullptr;
  }
  // A launched engine may not be listening yet, so its health is polled. The flavour is checked
  // along with status 200, so that some other engine on the port is not taken for the nightly one.
  const e2e::Endpoint peer_port{cc::kPeerPortA, {}};
  const bool up = testing_support::eventually(
      [&] {
        const auto health = e2e::http_get(peer_port, "/health");
        return health && health->status == 200 && health->body.find("\"flavor\":\"nightly\"") != std::string::npos;
      },
      e2e::kStartWait);
  if (!up) {
    // The engine's own error output goes into the failure, and the null return makes the caller's
    // ASSERT_TRUE stop.
    ADD_FAILURE() << (*nightly)->stderr_text();
    return nullptr;
  }
  return std::move(*nightly);
}

// Lets the plug-in start the bundled engine with waits long enough for a real process. The hook
// keeps a reference to `world`, which must therefore outlive the plug-in made from these options.
agents_plugin::PluginOptions pe_options(const startup_support::World& world) {
  agents_plugin::PluginOptions o;
  o.timings.engine_ready_wait = e2e::kStartWait;
  o.hooks.configure_engine = [&world](cc::LocalEngineServices& s) {
    s.options.shipped_engine = world.bundle_engine;
    s.options.start.resolve_probes = [] {};
    s.options.start.answer_wait = e2e::kStartWait;
  };
  return o;
}

// Makes the nightly installation's config folder beside this one's, under the same parent, as if
// it had been run here. A failed ASSERT_TRUE leaves only this helper, and the calling test goes
// on.
void pe_sibling_ran(const startup_support::World& world) {
  const auto config = kit::config_dir(world.app);
  ASSERT_TRUE(config);
  fs::create_directories(config->parent_path() / std::string(kit::kNightlyIdentifier));
}

// The order matters: the plug-in first finds nobody on the peer port, and only then is the nightly
// engine started, so that the attaching can be put down to the refresh.
TEST(PeerEngine, ASpawnsPeerRefreshAttachesAnEngineStartedLater) {
  startup_support::World world;
  world.write_workspace(workspace::Workspace{});
  pe_sibling_ran(world);
  const auto refused = testing_support::in_own_netns([&] {
    testing_support::LogCapture log;
    testing_support::RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(pe_options(world))));
    const cc::ClientPtr client = app.state<agents_plugin::AppState>()->local_client();
    // Waits for the logged noAnswer, which shows that an attempt was made and failed; an empty
    // peer list alone could also mean that none had been made yet.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !log.matching("corrald.peer_skipped port=5026 reason=noAnswer").empty(); }, e2e::kStartWait));
    EXPECT_TRUE(client->peer_clients().empty());

    const auto nightly = pe_start_nightly(world.app);
    ASSERT_TRUE(nightly);
    gui::AppLaunchServices services;
    services.refresh_peer_view(client);
    // Checked at once, without polling: the peer must be in the list when the refresh returns. Its
    // link may take longer, so readiness is waited for separately.
    ASSERT_EQ(client->peer_clients().size(), 1u) << "attached by the refresh, not a later retry";
    const cc::ClientPtr peer = client->peer_clients().front();
    EXPECT_EQ(peer->port.copy(), std::optional<std::uint16_t>(cc::kPeerPortA));
    EXPECT_TRUE(testing_support::eventually([&] { return peer->is_ready(); }, e2e::kStartWait));
    // A second refresh with the peer already attached must not add it again.
    services.refresh_peer_view(client);
    EXPECT_EQ(client->peer_clients().size(), 1u);
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Here the nightly engine is up before the plug-in starts, and nothing asks for a refresh; the
// client has to find it unaided.
TEST(PeerEngine, TheRunningApplicationAttachesTheOtherInstallationsEngine) {
  startup_support::World world;
  world.write_workspace(workspace::Workspace{});
  pe_sibling_ran(world);
  const auto refused = testing_support::in_own_netns([&] {
    // Declared before the app, so the nightly engine is still running while the app is torn down.
    const auto nightly = pe_start_nightly(world.app);
    ASSERT_TRUE(nightly);
    testing_support::RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(pe_options(world))));
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    const cc::ClientPtr client = state->local_client();
    cc::ClientPtr peer;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          const auto peers = client->peer_clients();
          if (peers.size() != 1 || !peers.front()->is_ready()) return false;
          // Keeps the very client that was seen ready, so the checks below do not depend on a
          // second reading of the list.
          peer = peers.front();
          return true;
        },
        e2e::kStartWait))
        << "peers: " << client->peer_clients().size();
    EXPECT_EQ(peer->role, cc::ClientRole::Peer);
    EXPECT_EQ(peer->port.copy(), std::optional<std::uint16_t>(cc::kPeerPortA));
  });
  // A value here is the reason the network namespace could not be had, so the test is skipped
  // rather than failed.
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace peer_engine_test
