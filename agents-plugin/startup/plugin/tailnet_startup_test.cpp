// The tailnet refresh loop as the plug-in's start-up runs it from its hook,
// over the application's own state: a host whose tailnet peer comes online
// gets its real engine client woken and the page one "agents:tailnet".
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/agents/hosts/tailnet_link/link.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/fake_tailscale.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace tailnet_startup_test {
namespace {

using namespace std::chrono_literals;
using agents_plugin::AppState;

// Gives one `"k1":{...}` member, not a whole JSON document, so it has to go through `status_json`
// first. Only `Online` differs between the two variants; `CurAddr` is filled in both, and the
// online case is later expected to report `path=direct`.
std::string peer(bool online) {
  return std::string(R"("k1":{"DNSName":"box.t.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":)") +
         (online ? "true" : "false") + R"(,"CurAddr":"192.0.2.1:41641"})";
}

TEST(TailnetStartup, AHostComingOnlineWakesItsEngineClient) {
  startup_support::World world;
  tailnet_test::FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  // The peer starts offline so that the later switch to online is a real change: the test counts
  // two events, one for each state.
  fake.status(tailnet_test::status_json("Running", peer(false)));
  workspace::Workspace ws;
  workspace::Host host;
  host.id = "h1";
  host.alias = "box";
  host.remote_base_root = "/srv/vantory";
  ws.hosts.push_back(host);
  // The host has to be on disk before `init` runs in the body below, since the client is later
  // asked for by the id `h1` alone.
  world.write_workspace(ws);

  agents_plugin::PluginOptions o = startup_support::quick_options();
  tailnet::LoopParams params;
  // Short enough for many refreshes to fit into the 5 s and 10 s waits below.
  params.period = 200ms;
  // `params` is captured by value, so the hook does not depend on this local.
  o.hooks.tailnet_refresh = [params](api::App&, AppState& state, std::stop_token stop) {
    tailnet::run_app_refresh_loop(state, std::move(stop), params);
  };
  // The body is a macro argument, and braces do not shield commas from the preprocessor: a comma
  // outside parentheses, as in `int a, b;`, would split it and break the build. A failed ASSERT in
  // it returns from the macro's lambda only.
  IN_NETNS({
    testing_support::LogCapture log;
    testing_support::RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    const auto state = app.state<AppState>();
    ASSERT_TRUE(state);
    // nobody looks and no host has an engine client yet: parked
    ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("tailnet.refresh state=parked").empty(); }, 5s));
    EXPECT_EQ(fake.runs(), 0u);

    // the host's engine client (ssh cannot reach it here) keeps the loop refreshing
    auto client = host_links::corrald_for_host(*state, std::string("h1"), host_links::ClientStarter{});
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !log.matching("host.tailnet host_id=h1 kind=offline").empty(); }, 10s))
        << testing::PrintToString(log.lines());
    const auto waiting = [&] {
      // The flag is read under the mutex that goes with it. The peer may go online only once this
      // is true, so that there is a reconnect wait to cut short.
      std::lock_guard lock((*client)->reconnect.mutex);
      return (*client)->reconnect.waiting;
    };
    ASSERT_TRUE(testing_support::eventually(waiting, 10s));

    fake.status(tailnet_test::status_json("Running", peer(true)));
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !log.matching("corrald.reconnect_woken endpoint=host:h1 reason=tailnetOnline").empty(); }, 10s));
    EXPECT_EQ(log.matching("host.tailnet host_id=h1 kind=online path=direct").size(), 1u);
    std::vector<std::string> views;
    for (const auto& e : app.emitted())
      if (e.event == "agents:tailnet") views.push_back(e.payload.value_or(""));
    ASSERT_EQ(views.size(), 2u) << "offline first, then online: one event each";
    EXPECT_NE(views[1].find(R"("h1":{"kind":"online","path":"direct"})"), std::string::npos) << views[1];
  });
}

}  // namespace
}  // namespace tailnet_startup_test
