// Test support of the frame effects: an EffectsApp that records what it is
// asked to do (events, unbinding, browser transitions and relayed calls, spawn
// checks, session starts and sends), with the file store in a HOME of the
// test's own, a send book and a browser book, and a switch that refuses
// thread starts.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"

namespace fx_test {

using namespace corrald_client;

class TestEffectsApp : public EffectsApp {
 public:
  // With `managed` the application has its plug-in state (books and store).
  explicit TestEffectsApp(bool managed = true) : managed_(managed) {}

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (fail_emits) return std::unexpected(std::string("emit refused"));
    emitted_.push_back(std::string(event) + " " + std::string(payload));
    return {};
  }
  ClientPtr local_primary() override {
    std::lock_guard lock(mutex_);
    return primary_.lock();
  }
  store::AppHandle* store_app() override { return managed_ && !store_missing ? instance.app.get() : nullptr; }
  SendBook* send_book() override { return managed_ ? &sends : nullptr; }
  BrowserBook* browser_book() override { return managed_ ? &browser : nullptr; }
  std::optional<SendTarget> agent_send_target(std::string_view) override { return target; }
  std::expected<void, std::string> unbind_send_target(store::Store&, const SendTarget& t, std::string_view agent,
                                                      std::string_view reason) override {
    record(fmt::format("unbind {} {} {}", agent, t.project_path, reason));
    return {};
  }
  std::expected<void, std::string> spawn_session(std::string_view agent) override {
    record(fmt::format("spawn {}", agent));
    return {};
  }
  std::expected<void, std::string> send_from_request(std::string_view agent, std::string_view text) override {
    record(fmt::format("send {} {}", agent, text));
    return {};
  }
  void browser_takeover_transition(std::string_view agent) override { record(fmt::format("takeover {}", agent)); }
  void browser_release_holds(std::uint32_t counter, std::string_view agent) override {
    record(fmt::format("release_holds {} {}", agent, counter));
  }
  void browser_relay_call(RelayJob job) override {
    record(fmt::format("relay {} {} {}", job.agent_id, job.call_id, job.client ? "client" : "none"));
  }
  std::vector<std::string> agent_mod_dirs(std::string_view) override { return mod_dirs; }
  void mod_spawn_check(std::string agent, std::vector<std::string>, std::vector<std::string> plugins,
                       std::int64_t spawn_time) override {
    std::string names;
    for (const auto& p : plugins) names += (names.empty() ? "" : ",") + p;
    record(fmt::format("mod_check {} {} {}", agent, names, spawn_time > 0));
  }
  void refresh_peers(const ClientPtr&) override { record("refresh_peers"); }
  bool start_thread(std::string name, std::function<void()> body) override {
    record("thread " + (name.empty() ? std::string("-") : name));
    if (refuse_threads.load()) return false;
    return EffectsApp::start_thread(std::move(name), std::move(body));
  }

  void set_primary(const ClientPtr& c) {
    std::lock_guard lock(mutex_);
    primary_ = c;
  }
  std::vector<std::string> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> emitted_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& e : emitted()) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> calls_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  // Writes `ws` to agents.json and into the in-memory workspace.
  void put_workspace(const workspace::Workspace& ws) {
    store_testing::put(home.primary(), store_testing::text_of(ws));
    *instance.state.workspace.lock() = ws;
  }

  store_testing::Home home;          // before the instance: the store's files live there
  store_testing::Instance instance;  // the store's state and handle
  SendBook sends;
  BrowserBook browser;
  std::optional<SendTarget> target;
  std::vector<std::string> mod_dirs;
  std::atomic<bool> refuse_threads{false};
  bool fail_emits = false;     // set before use
  bool store_missing = false;  // set before use: the books without a store

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  const bool managed_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::string> emitted_;
  std::vector<std::string> calls_;
  std::weak_ptr<CorraldClient> primary_;
};

// A workspace of one project "p1" at `path` with the agents given as (id, host id).
inline workspace::Workspace fx_workspace(std::vector<std::pair<std::string, std::optional<std::string>>> agents,
                                         std::string path = "/nonexistent/p1") {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "one";
  p.path = std::move(path);
  for (auto& [id, host] : agents) {
    workspace::Agent a;
    a.id = id;
    a.label = "agent";
    a.host_id = host;
    p.agents.push_back(std::move(a));
  }
  ws.projects.push_back(std::move(p));
  return ws;
}

}  // namespace fx_test
