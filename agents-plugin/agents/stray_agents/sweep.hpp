// Provider processes of agents that are gone: a process this program started
// (its command line names this program's hooks settings file) whose agent is
// no longer in the workspace belongs to nobody, so it is ended. Run once the
// workspace is loaded at start and after each removal.
//
// Contract: the workspace in `state` must be the loaded one: every agent it
// does not list counts as gone. Blocks (a /proc read, then up to `grace`
// plus a second for each process it ends): call it off the interface and io
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace agents_plugin {
class AppState;
}

namespace stray_agents {

struct SweepEnv {
  std::filesystem::path proc_root = "/proc";
  std::chrono::milliseconds grace{2000};  // from SIGTERM to SIGKILL
};

// Ends, by pid and start time, each process of this program whose
// VANTORY_AGENT_ID names no agent of the workspace; a process without that
// identity, or whose agent is listed, is never touched. Logs "INFO
// gui.stray_agent_ended agent=<id> pid=<pid>" for each one it ended (a
// process is ended once: it is gone at the next sweep). Answers how many.
std::size_t end_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env = {});

}  // namespace stray_agents
