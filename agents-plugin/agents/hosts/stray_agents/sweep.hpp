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
//
// A start whose workspace was not read whole (recovered from an older
// backup, taken from a peer's rewrite, or unreadable) lists fewer agents than
// the person had: the processes of the agents it lost went through no
// removal, so it records them (agent, pid, start time) in kSparedName in the
// data directory, and every later sweep leaves each one running while that
// process lives. A record that cannot be read spares every marked process,
// for each sweep that finds it so.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string_view>

namespace agents_plugin {
class AppState;
}

namespace stray_agents {

// The record of spared processes, in the data directory:
// {"spared":[{"agent":"<id>","pid":<pid>,"started":<ticks>}]}.
inline constexpr std::string_view kSparedName = "vantory-spared-providers.json";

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
// agent. A process the record names is left; the record loses the processes
// that are gone and those whose agent is listed again (from then on only a
// removal takes it), and gains the processes a start could not record. When
// the record cannot be read nothing is ended ("reason=sparedUnreadable"),
// each unlisted process logged "INFO gui.stray_spared agent=<id> pid=<pid>
// reason=sparedUnreadable", and the record is left as it is, so a sweep that
// finds it readable again ends them; nothing either while another instance
// holds the record's lock past the lock wait ("reason=sparedLocked").
// Answers how many were ended.
std::size_t end_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env = {},
                                         std::stop_token stop = {});

// The same on a thread the state owns, so a caller (a removal) can answer
// first; a thread that cannot be started is logged.
void end_unlisted_agent_processes_later(agents_plugin::AppState& state);

// At a start whose workspace was not read whole, in place of the sweep:
// records each marked process whose agent the loaded workspace (the state's)
// does not list, beside the processes already recorded that still run, and
// logs "INFO gui.stray_spared agent=<id> pid=<pid> reason=recovered" for each
// one new to the record. While another instance holds the record's lock past
// the lock wait nothing is written ("INFO gui.stray_spared_deferred
// reason=sparedLocked runs=<n>"): the state keeps them, every sweep spares
// them, and the next sweep that has the lock adds them. Answers how many.
std::size_t spare_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env = {});

}  // namespace stray_agents
