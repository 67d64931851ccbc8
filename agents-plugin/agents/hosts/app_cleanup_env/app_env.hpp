// The application's cleanup environment: how a host cleanup sees and acts
// on this instance and its peers, the engines, the processes and folders of
// this computer ("local"), and remote Linux hosts over their SSH transport.
//
// Contract: a plain value of borrowed references, copied freely; it keeps
// no state of its own between calls, so one may be used from several
// threads (one cleanup each). Every call blocks (a remote removal for up to
// half an hour): blocking workers and plain threads only. Mutexes of the
// state are held only to copy a value out, never across a command, a signal
// or an engine question. Unknown or unreachable hosts get the cautious
// answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace agents_plugin {
class AppState;
}

namespace cleanup {

// The bound of every short remote script (fence, workers, scans, kills).
inline constexpr std::chrono::milliseconds kScriptBound{8000};
// The bound of one root's engine-children count, all engines together.
inline constexpr std::chrono::seconds kChildrenBound{10};

class AppCleanupEnv final : public CleanupEnv {
 public:
  explicit AppCleanupEnv(agents_plugin::AppState& state,
                         std::chrono::milliseconds children_bound = kChildrenBound)
      : state_(&state), children_bound_(children_bound) {}

  std::optional<std::string> instance_id() override;
  Liveness instance_live(std::string_view instance_id) override;
  InFlight in_flight() override;
  std::optional<std::string> peer_check() override;
  ScanOutcome daemon_children(const Footprint& footprint) override;
  ScanOutcome host_scan(const Footprint& footprint) override;
  bool app_activity(const Footprint& footprint) override;
  Containment containment(const Footprint& footprint) override;
  std::expected<std::string, std::string> advance_fence(const Footprint& footprint) override;
  WorkersOutcome workers(const Footprint& footprint, std::string_view operation_id) override;
  void stop_workers(const Footprint& footprint, const std::vector<std::uint32_t>& pids) override;
  std::uint64_t stop_strays(const Footprint& footprint) override;
  std::expected<void, std::string> remove(const Footprint& footprint, const Root& root,
                                          std::string_view operation_id, std::string_view token) override;
  void clear_fence(const Footprint& footprint, std::string_view token) override;

  // The first host record's "remoteBaseRoot"; none for an unknown host,
  // one without, and "local".
  std::optional<std::string> host_remote_base_root(std::string_view host_id) const;
  // The first host record's connection; none for an unknown host and "local".
  std::optional<transport::HostConn> host_conn_by_id(std::string_view host_id) const;

 private:
  agents_plugin::AppState* state_;  // borrowed
  std::chrono::milliseconds children_bound_;
};

// The scripts the environment runs on a host, each ending with a line feed;
// every value is shell-quoted.
std::string fence_script(std::string_view fence, std::string_view token, std::string_view dir);
std::string removal_script(std::string_view operation_id, std::string_view fence, std::string_view token,
                           std::string_view root);
std::string fence_clear_script(std::string_view fence, std::string_view token);

// A removal's verdict from its output and exit code: removed, "fenced", or
// "removal failed code=Some(<n>)" / "removal failed code=None".
std::expected<void, std::string> removal_verdict(std::string_view out, std::optional<int> exit_code);

}  // namespace cleanup
