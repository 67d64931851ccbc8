// host_tailnet_status through the plug-in's dispatcher, with a recording
// application as the page, hosts in the in-memory workspace and the tailscale
// stand-in as the program.
#include "agents-plugin/page_commands/hosts/tailnet_commands/commands.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/fake_tailscale.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace tailnet_commands_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct World {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state;
  tailnet_test::FakeTailscale fake{VANTORY_FAKE_TAILSCALE};

  // With `managed` false no AppState is made or given to the application and `state` stays null,
  // so add_host must not be called on such a world.
  explicit World(bool managed = true) {
    if (!managed) return;
    state = agents_plugin::AppState::make(app);
    app.manage(state);
  }
  void add_host(std::string id, std::string alias) {
    workspace::Host host;
    host.id = std::move(id);
    host.alias = std::move(alias);
    state->store().workspace.lock()->hosts.push_back(std::move(host));
  }
  // Sends one call and waits up to 30 s, then flattens the answer to text. Errors get the prefix
  // "error: ", which keeps them apart from a view's JSON.
  std::string call() {
    auto c = testing_support::make_call("plugin:agents|host_tailnet_status");
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    const auto answer = c.box->wait(30s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  std::size_t tailnet_events() const {
    std::size_t n = 0;
    for (const auto& e : app.emitted()) n += e.event == "agents:tailnet";
    return n;
  }
};

TEST(HostTailnetStatus, AnswersTheViewAndEmitsOnChange) {
  World w;
  w.fake.status(tailnet_test::status_json(
      "Running", R"("k":{"DNSName":"box.t.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"Active":true,"Relay":"fra"})",
      R"({"KeyExpiry":"2999-01-01T00:00:00Z"})"));
  EXPECT_THAT(w.call(), StartsWith(R"({"self":{"state":"unknown","keyExpiresInDays":null,"keyExpired":false},)"
                                   R"("hosts":{},"readAtMs":)"));
  EXPECT_EQ(w.fake.runs(), 0u) << "no hosts: nothing runs";

  w.add_host("h1", "box");
  w.add_host("h2", "nas.example.com");
  // h1's alias "box" is found as the peer box.t.ts.net., online through a relay; h2's alias fits
  // no peer.
  const auto view = w.call();
  EXPECT_THAT(view, HasSubstr(R"("state":"running")"));
  EXPECT_THAT(view, HasSubstr(R"("hosts":{"h1":{"kind":"online","path":"relay"},"h2":{"kind":"notOnTailnet"}})"));
  // The view carries readAtMs, so equal text shows that the same reading was served, not just a
  // similar one.
  EXPECT_EQ(w.call(), view) << "answered from the reading under 2 s old";
  EXPECT_EQ(w.fake.runs(), 1u);
  // Three calls emit one event in total: answering again from an unchanged reading announces
  // nothing.
  EXPECT_EQ(w.tailnet_events(), 1u);
}

TEST(HostTailnetStatus, NotInstalled) {
  World w;
  // No file is made at this path, so the program cannot be found. The host's reach is then
  // "unknown", not "notOnTailnet", since there is no reading to judge it by.
  testing_support::EnvGuard bin("TAILSCALE_BIN", (w.home.path() / "no-such-tailscale").string());
  w.add_host("h1", "100.64.0.9");
  EXPECT_THAT(w.call(), HasSubstr(R"({"self":{"state":"notInstalled","keyExpiresInDays":null,"keyExpired":false},)"
                                  R"("hosts":{"h1":{"kind":"unknown"}})"));
}

// job_state throws on the blocking pool, and the reply wraps its message with the command's name.
TEST(HostTailnetStatus, WithoutTheStateTheJobFailsToJoin) {
  World w(false);
  EXPECT_THAT(w.call(), StartsWith("error: host_tailnet_status task failed to join: state not managed"));
}

}  // namespace
}  // namespace tailnet_commands_test
