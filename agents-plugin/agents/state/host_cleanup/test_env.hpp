// Test support of the host cleanup tests: an environment that records every
// call and answers as the test scripts it, and a workspace file in a HOME of
// the test's own to keep the markers in.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"

namespace cleanup_testing {

using namespace cleanup;

class RecordingEnv final : public CleanupEnv {
 public:
  std::optional<std::string> id = "me";
  std::map<std::string, Liveness, std::less<>> live;  // owners not listed: not live
  std::set<std::string, std::less<>> flying;
  std::mutex flying_mutex;
  std::deque<std::optional<std::string>> peers;  // one answer per call; none when used up
  std::deque<bool> activity;                     // one answer per call; false when used up
  std::deque<ScanOutcome> daemon, hosts;         // one answer per call; none when used up
  Containment contain = Containment::inside();
  std::expected<std::string, std::string> fence = std::string("tok-1");
  std::function<WorkersOutcome(std::string_view id, int stops)> workers_fn;  // none: no workers
  std::uint64_t strays = 0;
  std::map<std::string, std::string, std::less<>> remove_fails;  // root path -> error text
  std::vector<std::string> calls;
  int stops = 0;
  RecordingEnv* same_instance = nullptr;  // another env of this instance: its in-flight set is used
  std::function<void()> on_in_flight;     // runs (once) when the in-flight set is first asked for

  std::optional<std::string> instance_id() override {
    calls.push_back("instance_id");
    return id;
  }
  Liveness instance_live(std::string_view who) override {
    calls.push_back("instance_live " + std::string(who));
    const auto it = live.find(who);
    return it == live.end() ? Liveness::not_live : it->second;
  }
  InFlight in_flight() override {
    if (auto hook = std::exchange(on_in_flight, nullptr)) hook();
    if (same_instance) return same_instance->in_flight();
    return InFlight{&flying_mutex, &flying};
  }
  std::optional<std::string> peer_check() override {
    calls.push_back("peer_check");
    return take(peers, std::optional<std::string>{});
  }
  ScanOutcome daemon_children(const Footprint&) override {
    calls.push_back("daemon_children");
    return take(daemon, ScanOutcome::nothing());
  }
  ScanOutcome host_scan(const Footprint&) override {
    calls.push_back("host_scan");
    return take(hosts, ScanOutcome::nothing());
  }
  bool app_activity(const Footprint&) override {
    calls.push_back("app_activity");
    return take(activity, false);
  }
  Containment containment(const Footprint&) override {
    calls.push_back("containment");
    return contain;
  }
  std::expected<std::string, std::string> advance_fence(const Footprint&) override {
    calls.push_back("advance_fence");
    return fence;
  }
  WorkersOutcome workers(const Footprint&, std::string_view op) override {
    calls.push_back("workers " + std::string(op));
    return workers_fn ? workers_fn(op, stops) : WorkersOutcome::nothing();
  }
  void stop_workers(const Footprint&, const std::vector<std::uint32_t>& pids) override {
    std::string line = "stop_workers";
    for (auto p : pids) line += " " + std::to_string(p);
    calls.push_back(line);
    ++stops;
  }
  std::uint64_t stop_strays(const Footprint&) override {
    calls.push_back("stop_strays");
    return strays;
  }
  std::expected<void, std::string> remove(const Footprint&, const Root& root, std::string_view op,
                                          std::string_view token) override {
    calls.push_back("remove " + root.path + " " + std::string(token));
    (void)op;
    if (const auto it = remove_fails.find(root.path); it != remove_fails.end()) return std::unexpected(it->second);
    return {};
  }
  void clear_fence(const Footprint&, std::string_view token) override {
    calls.push_back("clear_fence " + std::string(token));
  }

  // The calls from the first one named `from` on.
  std::vector<std::string> calls_from(std::string_view from) const {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].starts_with(from)) return {calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end()};
    }
    return {};
  }
  bool called(std::string_view name) const {
    for (const auto& c : calls) {
      if (c.starts_with(name)) return true;
    }
    return false;
  }

 private:
  template <typename T>
  static T take(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
};

inline Footprint local_fp(std::vector<std::string> roots, std::optional<std::string> project = std::nullopt,
                          std::string host = "local") {
  Footprint f{std::move(host), {}, std::move(project), {}};
  for (auto& r : roots) f.roots.push_back(Root{std::move(r), false});
  return f;
}

// The user's workspace in a HOME of the test's own, and a store handle on it.
struct Workspace {
  store_testing::Home home;
  store_testing::Instance app;
  std::optional<store::Store> handle;

  Workspace() {
    store_testing::write_workspace(home, store_testing::sample(1));
    auto h = store::Store::for_app(*app.app, app.state);
    EXPECT_TRUE(h);
    if (h) handle.emplace(std::move(*h));
  }
  store::Store& store() { return *handle; }

  void put(const std::string& key, const CleanupMarker& marker) {
    auto guard = handle->lock_for_write();
    ASSERT_TRUE(guard);
    write_marker(guard->workspace().settings.extra, key, marker);
    ASSERT_TRUE(store::save(*guard));
  }
  void put(const CleanupMarker& marker) { put(marker_key(marker.footprint), marker); }
  std::vector<KeyedMarker> markers() { return read_markers(handle->read_through().settings.extra); }
  std::optional<CleanupMarker> marker(std::string_view key) {
    for (auto& m : markers()) {
      if (m.key == key) return m.marker;
    }
    return std::nullopt;
  }
};

}  // namespace cleanup_testing
