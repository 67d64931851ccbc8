// The browser commands' test world: the plug-in's state in a HOME of the
// test's own with project p1 and its gui agent a1, the run's browser over
// the recording host, and calls through the dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/fake_host.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/content/browser_commands/commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "testing/env_guard.hpp"
#include "testing/recording_app.hpp"

namespace browser_commands_testing {

struct BrowserWorld {
  store_testing::Home home;
  testing_support::EnvGuard xdg_data{testing_support::EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<browser::FakeWebviewHost> host = std::make_shared<browser::FakeWebviewHost>();
  std::shared_ptr<browser::Browser> browser;

  // `isolated`: whether named profiles get stores of their own.
  explicit BrowserWorld(bool isolated = true) {
    app.manage(state);
    {
      auto ws = state->store().workspace.lock();
      workspace::Project p;
      p.id = "p1";
      workspace::Agent a;
      a.id = "a1";
      a.ui_mode = workspace::UiMode::gui;
      p.agents.push_back(a);
      ws->projects.push_back(p);
    }
    auto services = gui::browser_services(app, *state, host);
    services.pressure = [] { return std::optional<int>(1); };
    services.stores_isolated = isolated;
    browser = std::make_shared<browser::Browser>(std::move(services));
    app.manage(browser);
  }

  // "ok <json>" or "err <text>", waiting for an asynchronous answer.
  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    const auto a = c.box->wait();
    if (!a) return "<none>";
    return (a->kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + a->text;
  }
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.event == name) out.push_back(e.payload ? *e.payload : "null");
    }
    return out;
  }
};

}  // namespace browser_commands_testing
