// Session services for tests whose respawn starts a real child: sending goes
// the application's own road, a spawn calls the test's `spawn` (and is
// recorded), everything else answers "notBuilt".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"

namespace session_test {

// A test sets `spawn`, lets the code under test ask for a respawn, and then reads `spawned`. The
// services a respawn test does not need answer with an error, so an unexpected call to one shows
// up as a failure, not as a silent success.
class RespawnSessions final : public gui::SessionServices {
 public:
  // May be left empty; spawn_blocking then records the agent and answers kNotBuilt.
  std::function<gui::Service<>(std::string_view agent)> spawn;
  // Agent ids in call order, repeats included. An id is added before the spawn is tried, so failed
  // attempts are here too. No lock guards it: read it once no spawn can be running.
  std::vector<std::string> spawned;

  gui::Service<> send_in(api::App&, agents_plugin::AppState& state, store::Backend& store, std::string_view agent,
                         gui::JsonArg content, std::optional<std::string> message_id) override {
    return gui::send_in_app(state, store, agent, std::move(content), std::move(message_id));
  }
  gui::Service<gui::SpawnOutcome> spawn_blocking(api::App&, agents_plugin::AppState&, std::string_view,
                                                 std::string_view agent) override {
    spawned.emplace_back(agent);
    if (!spawn) return std::unexpected(std::string(gui::kNotBuilt));
    // `spawn` yields only success or an error. The error is passed on as it is, and a success
    // becomes a default SpawnOutcome, so tests cannot steer the outcome's fields from here.
    if (auto r = spawn(agent); !r) return std::unexpected(r.error());
    return gui::SpawnOutcome{};
  }
  gui::Service<> hydrate_blocking(api::App&, agents_plugin::AppState&, std::string_view, std::string_view,
                                  std::optional<std::uint64_t>) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  gui::Service<gui::TakeThreadOutcome> take_thread_blocking(api::App&, agents_plugin::AppState&,
                                                            std::string_view) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  gui::Service<std::vector<gui::LocalCommand>> local_commands(agents_plugin::AppState&, std::string_view,
                                                              std::string_view) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
  gui::Service<> upload_to_daemon(agents_plugin::AppState&, std::string_view, std::string, std::vector<std::uint8_t>,
                                  std::optional<std::string>) override {
    return std::unexpected(std::string(gui::kNotBuilt));
  }
};

}  // namespace session_test
