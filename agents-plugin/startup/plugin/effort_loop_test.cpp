// The start-up's effort defaults loop with the plug-in's own state: the feed
// read from a loopback HTTPS server into the state's table, the cache file in
// the data folder, the event to the page, and `effort_defaults_get`.
#include "agents-plugin/startup/plugin/effort_loop.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "kit/dirs.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace agents_plugin {
namespace {

using testing_support::EnvGuard;

std::string el_get(testing_support::RecordingApp& app) {
  auto c = testing_support::make_call("plugin:agents|effort_defaults_get");
  EXPECT_TRUE(gui::dispatch(app, c.invocation));
  const auto answers = c.box->answers();
  return answers.size() == 1 ? answers.front().text : "<" + std::to_string(answers.size()) + " answers>";
}

TEST(EffortDefaultsStartup, FetchesIntoTheStateAnnouncesAndAnswersTheCommand) {
  const auto refused = testing_support::in_own_netns([] {
    testing_support::OwnHome home;
    testing_support::HttpsServer server;
    EnvGuard ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string());
    EnvGuard url("EFFORT_DEFAULTS_URL", server.url("/feed.json"));
    server.route("/feed.json",
                 testing_support::HttpAnswer{200, R"({"schemaVersion":1,"models":{"claude-opus-4-5":"xhigh"}})", {}, 0});
    testing_support::RecordingApp app;
    auto state = AppState::make(app);
    app.manage(state);
    EXPECT_EQ(el_get(app), "{}");

    {
      std::jthread loop([&](std::stop_token stop) { effort_defaults_refresh(app, *state, std::move(stop)); });
      EXPECT_TRUE(app.wait_emitted(1, std::chrono::seconds(20)));
    }  // asks the loop to stop in its six-hour wait and joins it

    const std::string payload = R"({"claude-opus-4-5":"xhigh"})";
    EXPECT_EQ(el_get(app), payload);
    ASSERT_EQ(app.emitted().size(), 1u);
    EXPECT_EQ(app.emitted()[0].event, "agents:effort-defaults-changed");
    EXPECT_EQ(app.emitted()[0].payload, payload);
    const auto data = kit::data_dir_path(state->dirs());
    ASSERT_TRUE(data);
    std::ifstream in(*data / "effort-defaults.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"schemaVersion":1,"models":{"claude-opus-4-5":"xhigh"}})");
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace agents_plugin
