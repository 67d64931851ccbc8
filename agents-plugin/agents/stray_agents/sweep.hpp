// Provider processes of agents that are gone: a process this program started
// (its command line names this program's hooks settings file) whose agent no
// stored workspace of this HOME lists belongs to nobody, so it is ended. Run
// once the workspace is loaded at start and after each removal.
//
// Contract: the sweep reads the stored workspaces itself (the engine's store
// when it is the backend, agents.json and its backup), once the store's
// backend is decided; when one of them is there but cannot be read whole, or
// the workspace is read-only, it ends nothing. Blocks (the decision's wait,
// the reads, then up to `grace` plus a second for each process it ends): call
// it off the interface and io threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>

namespace agents_plugin {
class AppState;
}

namespace stray_agents {

struct SweepEnv {
  std::filesystem::path proc_root = "/proc";
  std::chrono::milliseconds grace{2000};            // from SIGTERM to SIGKILL
  std::chrono::milliseconds decision_wait{60'000};  // for the store's backend to be decided
};

// Ends, by pid and start time, each process of this program whose
// VANTORY_AGENT_ID names no agent of any stored workspace; a process without
// that identity, or whose agent is listed, is never touched. Logs "INFO
// gui.stray_agent_ended agent=<id> pid=<pid>" for each one it ended (a
// process is ended once: it is gone at the next sweep), or "INFO
// gui.stray_sweep_skipped reason=<why>" when it could not know every listed
// agent. Answers how many.
std::size_t end_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env = {},
                                         std::stop_token stop = {});

// The same on a thread the state owns, so a caller (a removal) can answer
// first; a thread that cannot be started is logged.
void end_unlisted_agent_processes_later(agents_plugin::AppState& state);

}  // namespace stray_agents
