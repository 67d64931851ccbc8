// Test support of the command tests: the plug-in's state in a recording
// application, commands called through the dispatcher, and the events it
// emitted. Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/recording_app.hpp"

namespace command_test {

struct Instance {
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  Instance() { app.manage(state); }

  // The answer of `command` with no arguments ("error: ..." for an error).
  std::string call(std::string_view command) {
    auto c = testing_support::make_call("plugin:agents|" + std::string(command), "{}");
    if (!gui::dispatch(app, c.invocation)) return "<not dispatched>";
    const auto answer = c.box->wait(std::chrono::seconds(20));
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }

  // Adds a host record ("box" reaches the loopback sshd).
  void add_host(const std::string& id, const std::string& alias, const std::string& label, bool provisioned) {
    workspace::Host h;
    h.id = id;
    h.alias = alias;
    h.label = label;
    h.provisioned = provisioned;
    state->store().workspace.lock()->hosts.push_back(std::move(h));
  }

  // The payloads of `event` that start with `prefix`, oldest first.
  std::vector<std::string> payloads(std::string_view event, std::string_view prefix = "") const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.event != event) continue;
      const std::string payload = e.payload.value_or("");
      if (payload.starts_with(prefix)) out.push_back(payload);
    }
    return out;
  }
};

}  // namespace command_test
