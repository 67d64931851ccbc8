// The host links' tests' world: the plug-in's state over agents.json in a
// HOME of the test's own, filled with the given projects and hosts, and the
// look-ups of what was saved.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace host_links_test {

// The label is copied from `a.id`, not from `id`, which has been moved from by then.
inline workspace::Agent hl_agent(std::string id, std::optional<std::uint32_t> slot = std::nullopt,
                                 std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.port_slot = slot;
  a.host_id = std::move(host);
  return a;
}

inline workspace::Host hl_host(std::string id, std::string alias, std::optional<std::string> base) {
  workspace::Host h;
  h.id = std::move(id);
  h.alias = std::move(alias);
  h.remote_base_root = std::move(base);
  return h;
}

// The order of the members matters: they are built from top to bottom, so the home and the
// XDG_CONFIG_HOME guard are in place before AppState::make runs, and they are torn down only after
// this object's hold on the state is gone.
struct HlWorld {
  testing_support::OwnHome home;
  testing_support::EnvGuard xdg{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  HlWorld(std::vector<workspace::Project> projects, std::vector<workspace::Host> hosts = {}) {
    auto guard = store::lock_for_write(state->store(), *state);
    EXPECT_TRUE(guard.has_value());
    // EXPECT_TRUE records a failure but does not stop, so this return is what keeps an empty guard
    // from being dereferenced below.
    if (!guard) return;
    guard->workspace().projects = std::move(projects);
    guard->workspace().hosts = std::move(hosts);
    EXPECT_TRUE(store::save(*guard).has_value());
  }
  // Reads the workspace in memory, not the file, and returns a copy that stays valid once the lock
  // is released.
  std::optional<workspace::Host> host(std::string_view id) const {
    auto ws = state->store().workspace.lock();
    for (const auto& h : ws->hosts)
      if (h.id == id) return h;
    return std::nullopt;
  }
  // Changes the in-memory workspace directly (no save).
  template <class F>
  void edit(F change) {
    // The lock is held while `change` runs, so the callback must not call host(), which takes the
    // same lock.
    auto ws = state->store().workspace.lock();
    change(*ws);
  }
};

// Name and path follow from the id: "p1" gives the name "p1" and the path "/srv/p1".
inline workspace::Project hl_project(std::string id, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = "/srv/" + p.id;
  p.agents = std::move(agents);
  return p;
}

}  // namespace host_links_test
