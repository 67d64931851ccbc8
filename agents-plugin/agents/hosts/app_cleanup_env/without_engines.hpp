// Test support: the application's cleanup environment with the engines'
// children counted as none (the loopback SSH host runs no engine);
// everything else is the application's own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"

namespace cleanup {

// Wraps an application environment and forwards each call with its arguments and result unchanged,
// except daemon_children. A cleanup run through it therefore still scans the host, advances and
// clears the fence, stops workers and removes through the wrapped object.
class WithoutEngines final : public CleanupEnv {
 public:
  explicit WithoutEngines(AppCleanupEnv& env) : env_(env) {}
  std::optional<std::string> instance_id() override { return env_.instance_id(); }
  Liveness instance_live(std::string_view id) override { return env_.instance_live(id); }
  InFlight in_flight() override { return env_.in_flight(); }
  std::optional<std::string> peer_check() override { return env_.peer_check(); }
  // Answers without asking `env_`, whatever the footprint, so engine children of the running
  // application cannot influence a test's result. A new method of CleanupEnv needs a forwarding
  // line here as well.
  ScanOutcome daemon_children(const Footprint&) override { return ScanOutcome::nothing(); }
  ScanOutcome host_scan(const Footprint& f) override { return env_.host_scan(f); }
  bool app_activity(const Footprint& f) override { return env_.app_activity(f); }
  Containment containment(const Footprint& f) override { return env_.containment(f); }
  std::expected<std::string, std::string> advance_fence(const Footprint& f) override { return env_.advance_fence(f); }
  WorkersOutcome workers(const Footprint& f, std::string_view op) override { return env_.workers(f, op); }
  void stop_workers(const Footprint& f, const std::vector<std::uint32_t>& pids) override { env_.stop_workers(f, pids); }
  std::uint64_t stop_strays(const Footprint& f) override { return env_.stop_strays(f); }
  std::expected<void, std::string> remove(const Footprint& f, const Root& r, std::string_view op,
                                          std::string_view token) override {
    return env_.remove(f, r, op, token);
  }
  void clear_fence(const Footprint& f, std::string_view token) override { env_.clear_fence(f, token); }

 private:
  // Borrowed, not owned: the wrapped environment must outlive this object, and whatever state it
  // keeps is shared with anyone else using it.
  AppCleanupEnv& env_;
};

}  // namespace cleanup
