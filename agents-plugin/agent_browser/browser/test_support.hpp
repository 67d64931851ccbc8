// A browser over the recording host for the tests: every event it emits is
// kept, the clock and the memory pressure are the test's, and the workspace
// holds the agents and profiles the test names.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/fake_host.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace browser_test {

// Builds a real Browser whose services are lambdas over plain members, so a test steers it by
// assigning to those members and sees the effect on the next call. Emitted events flow into a list
// that the test drains or filters. The small accessors turn the live, background and parked state
// into short strings, each under the mutex that guards it. LiveTabTest starts from an opened tab
// and discards the traffic of that opening, so a test sees only what it causes itself.
inline browser::ViewRecord record(std::string agent, std::string tab) {
  browser::ViewRecord r;
  r.agent_id = std::move(agent);
  r.tab_id = std::move(tab);
  r.history.current = "https://example.com/";
  return r;
}

struct Emitted {
  std::string event;
  std::string payload;
};

// The service lambdas capture this, so a Rig has to stay where it was built; its mutex member
// already rules out copying and moving.
struct Rig {
  std::shared_ptr<browser::FakeWebviewHost> host = std::make_shared<browser::FakeWebviewHost>();
  std::mutex mutex;
  std::vector<Emitted> events;
  // The clock starts an hour after the epoch, so a test can also place times before now without
  // going below zero. It moves only when a test changes it.
  browser::Clock::time_point now = browser::Clock::time_point{} + std::chrono::hours(1);
  std::optional<int> pressure = 1;
  // project id -> agents (agent id -> its browserProfileId)
  std::map<std::string, std::map<std::string, std::optional<std::string>>> projects{
      {"p1", {{"a1", std::nullopt}, {"a2", std::nullopt}}}};
  std::map<std::string, std::optional<std::string>> project_defaults;
  std::vector<std::string> profiles;
  // Declared last and so destroyed first, while the members that the lambdas read are still alive.
  std::unique_ptr<browser::Browser> browser;

  Rig() {
    browser::Services s;
    s.host = host;
    s.emit = [this](std::string_view event, std::string payload) -> std::expected<void, std::string> {
      // The lock lets another thread emit while the test reads the list.
      std::lock_guard lock(mutex);
      events.push_back(Emitted{std::string(event), std::move(payload)});
      return {};
    };
    // Fills the answer step by step and returns at the first miss: an unknown project gives just
    // the profile ids, an unknown agent adds the project's default, and p1 with a1 sets both found
    // flags with no profile of the agent's own.
    s.agent_profiles = [this](std::string_view project, std::string_view agent) {
      browser::AgentProfiles out;
      out.profile_ids = profiles;
      auto p = projects.find(std::string(project));
      if (p == projects.end()) return out;
      out.project_found = true;
      if (auto d = project_defaults.find(std::string(project)); d != project_defaults.end()) {
        out.project_default = d->second;
      }
      auto a = p->second.find(std::string(agent));
      if (a == p->second.end()) return out;
      out.agent_found = true;
      out.agent_profile = a->second;
      return out;
    };
    s.agent_known = [this](std::string_view agent) {
      // Searches all projects, since the question names no project.
      for (const auto& [id, agents] : projects) {
        if (agents.contains(std::string(agent))) return true;
      }
      return false;
    };
    s.theme_dark = [] { return false; };
    s.pressure = [this] { return pressure; };
    s.now = [this] { return now; };
    s.app_url = "vantory://localhost/index.html";
    browser = std::make_unique<browser::Browser>(std::move(s));
  }

  browser::Browser& b() { return *browser; }

  std::vector<Emitted> take_events() {
    std::lock_guard lock(mutex);
    // Reads and empties the list in one locked step, so an event that arrives meanwhile lands in
    // the next batch and is not lost.
    return std::exchange(events, {});
  }
  // Leaves the events in place, unlike take_events, so it can be called again for another name.
  std::vector<std::string> events_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }

  std::expected<void, std::string> open(std::string agent, std::string tab, std::string url, bool navigate = false,
                                        browser::RawBounds bounds = {10, 20, 800, 600}) {
    // The project is fixed to p1, so an agent that a test adds under another project needs its own
    // request.
    browser::OpenRequest r{"p1", std::move(agent), std::move(tab), std::move(url), bounds, navigate};
    return browser::browser_open(*browser, r);
  }

  // The parked list as "agent/tab:warm|held" entries, oldest first.
  std::vector<std::string> parked() {
    std::lock_guard lock(browser->state.parked_mutex);
    std::vector<std::string> out;
    for (const auto& p : browser->state.parked) {
      // The suffix follows the parked entry's warm flag, not the record's held flag: a view parked
      // for a running download reads as ":held" even when no one holds it.
      out.push_back(p.record.agent_id + "/" + p.record.tab_id + (p.warm ? ":warm" : ":held"));
    }
    return out;
  }
  std::optional<std::string> live() {
    std::lock_guard lock(browser->state.live_mutex);
    if (!browser->state.live) return std::nullopt;
    return browser->state.live->agent_id + "/" + browser->state.live->tab_id;
  }
  std::optional<std::string> background() {
    std::lock_guard lock(browser->state.background_mutex);
    if (!browser->state.background) return std::nullopt;
    return browser->state.background->agent_id + "/" + browser->state.background->tab_id;
  }
  void set_lease(std::optional<std::string> agent) {
    std::lock_guard lock(browser->state.lease_mutex);
    browser->state.lease_holder = std::move(agent);
  }
  void set_live_held(bool held) {
    std::lock_guard lock(browser->state.live_mutex);
    // Needs a live view, as the record is reached without a check.
    browser->state.live->held = held;
  }
};

// A rig whose tab a1/t1 is live, with the calls and events of its open taken.
struct LiveTabTest : ::testing::Test {
  void SetUp() override {
    // Debug logging is a process-wide switch, which is why TearDown turns it off again for the
    // tests that follow.
    enginelog::set_debug_enabled(true);
    // A failed assertion in SetUp makes GoogleTest skip the test body, so tests can count on the
    // live view being there.
    ASSERT_TRUE(rig.open("a1", "t1", "https://example.com/"));
    rig.host->clear_calls();
    rig.take_events();
  }
  void TearDown() override { enginelog::set_debug_enabled(false); }
  Rig rig;
};

}  // namespace browser_test
