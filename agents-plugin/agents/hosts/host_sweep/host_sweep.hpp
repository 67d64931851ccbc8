// The orphan sweep of one host, run when a terminal connection to it is set
// up: the tmux sessions, clones and project folders that removals left on
// the host while it was unreachable (the host record's orphaned lists) are
// ended or removed under the cleanup protocol, interrupted cleanups of the
// host are resumed, and what was handled leaves the lists. What could not
// be handled stays for the next sweep.
//
// Blocks on the host's commands and on the store: run it on a thread of its
// own (seed_plans::sweep_host_orphans starts one).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace host_sweep {

// What the sweep does on the host; the system one below, a test its own.
class SweepEnv {
 public:
  virtual ~SweepEnv() = default;
  // tmux kill-session of the product's session `name` on the host.
  virtual std::expected<tmux::CallOutcome, std::string> kill_session(const transport::HostConn& conn,
                                                                      std::string_view name) = 0;
  // The cleanup of a clone's footprint: none once it completed, else its code.
  virtual std::optional<std::string> clean(agents_plugin::AppState& state, cleanup::Footprint footprint) = 0;
  // The cleanup of an orphaned project's folders.
  virtual seed_plans::HostCleanup& project_cleanup() = 0;
  // Resumes the host's interrupted cleanups.
  virtual void resume(agents_plugin::AppState& state, store::Backend& store, std::string_view host_id) = 0;
};

// Over the host's SSH master and the application's cleanup environment.
class SystemSweepEnv final : public SweepEnv {
 public:
  std::expected<tmux::CallOutcome, std::string> kill_session(const transport::HostConn& conn,
                                                              std::string_view name) override;
  std::optional<std::string> clean(agents_plugin::AppState& state, cleanup::Footprint footprint) override;
  seed_plans::HostCleanup& project_cleanup() override;
  void resume(agents_plugin::AppState& state, store::Backend& store, std::string_view host_id) override;
};

// The sweep of host `conn.id`.
void sweep_host(agents_plugin::AppState& state, const transport::HostConn& conn, SweepEnv& env);

// The application's sweeper: the marker test and sweep_host over the system.
class AppHostSweep final : public seed_plans::HostSweep {
 public:
  bool has_host_marker(agents_plugin::AppState& state, std::string_view host_id) override;
  void sweep(agents_plugin::AppState& state, const transport::HostConn& conn) override;
};

// Makes every set-up of a host's master start that host's sweep
// (seed_plans::sweep_host_orphans with AppHostSweep); a sweep that cannot
// start logs "WARN orphan_sweep: not started host_id=<id>: <error>". Call
// before the first master is set up. The sweep's thread holds the state, not
// the application: the exit does not join it.
void sweep_on_master_set_up(agents_plugin::AppState& state);

}  // namespace host_sweep
