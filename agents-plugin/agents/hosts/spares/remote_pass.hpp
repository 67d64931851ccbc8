// The remote spare pass: brings one project's spare clone on one host up to
// date. It re-seeds the host's base of the project from the project folder,
// checks the spare against the base's seed manifest (a stale spare is
// deleted by the check) and, when the spare is missing, starts its build
// detached on the host. Runs on a background thread: every step blocks on
// git, ssh and rsync.
//
// Lock order: the workspace mutex alone, for short copies; the seed-plan
// cache mutex alone; the pair's remote base guard (held from the still-wanted
// check to the end of the check script) before the workspace mutex.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"

namespace agents_plugin {
class AppState;
}

namespace spares {

struct RemotePassOptions {
  // Each of the check and build scripts may run this long on the host.
  std::chrono::milliseconds script_budget = remote_seed::kRemoteScriptBudget;
};

// What one pass did, as its log line says it, with what the host printed.
struct RemotePassReport {
  std::string outcome{};       // "refreshed", "stocked", "skipped", "failed"
  std::string reason{};        // skipped or failed: "inFlight", "projectGone", "unprovisioned", "hostGone", ...
  std::string error{};         // failed: the error's text
  std::string spare_status{};  // the check's "present", "absent", "stale" or "unknown"; empty when not checked
  std::string build_output{};  // the build script's standard output; empty when not sent
};

// The pass of project `project_id` on host `host_id`. Skipped (no script
// sent) when a pass of the pair is already running, the host has no remote
// base root, or the project is no longer seeded there; fails when the host
// or the available project is gone or the host cannot be reached. Logs
// exactly one "remote_spare.refresh" line.
RemotePassReport remote_spare_pass(agents_plugin::AppState& state, std::string_view host_id,
                                   std::string_view project_id, const RemotePassOptions& options = {});

// Under the workspace mutex: the project exists and is available, and the
// host exists and lists it among its seeded projects.
bool remote_spare_still_wanted(agents_plugin::AppState& state, std::string_view host_id, std::string_view project_id);

// Whether the project has a non-zero count in `counts`.
bool spare_generation_recorded(const thread_gate::ColdBuildCounts& counts, std::string_view project_id);

// The scripts the pass sends (BASE and SPARE quoted). The check writes the
// base's new manifest, then prints "VANTORY_SPARE=absent|present|stale",
// deleting a stale spare; a spare still being finished counts as present.
std::string spare_check_script(std::string_view base, std::string_view spare, std::string_view manifest_text);
// The build sweeps stale staging folders ("##VANTORY step=gc rc=<n>") and
// starts the detached spare build ("##VANTORY step=spare rc=<n>").
std::string spare_build_script(std::string_view base, std::string_view spare, const std::vector<std::string>& urls);

}  // namespace spares
