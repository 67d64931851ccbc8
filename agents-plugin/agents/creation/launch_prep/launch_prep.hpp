// Getting an agent's working folder and launch line ready before its terminal
// session starts: the launch slot (which fixes its block of ports) reserved
// once and kept, the choice between the project folder itself and a clone,
// the clone built or completed and seeded, the folders trusted for Claude
// Code, the outcome recorded in the user's workspace, the session to resume,
// the hooks and the provider command line. Also the launch record of a GUI
// launch and its settle thread.
//
// Everything here blocks its thread (store writes, git, file copies): call it
// from plain threads or the blocking pool, never an Asio thread, holding no
// guard of the life cycle. Lock order inside: the agent's clone guard, then
// the project's base guard (only within the managed base's step); the
// store's write lock is taken only by the reservation, the record and the
// reservation's release, never while the base guard is held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/agents/creation/session_slots/slot_release.hpp"
#include "agents-plugin/clones/sides/baseline/baseline.hpp"

namespace agents_plugin {
class AppState;
}

namespace launch_prep {

// The first port of a slot's block: 3000 + 100 × slot, saturating, capped at
// 65535, so consecutive slots are 100 ports apart.
std::uint16_t port_base(std::uint32_t slot);

// Whether the slot's block starts inside the port range (its uncapped base is
// at most 65535): slots past 625 would all share port 65535.
bool port_slot_in_range(std::uint32_t slot);

// What `commit_launch_prep` records for an agent.
struct LaunchPrep {
  std::optional<agents::clone::Fingerprints> baseline_fingerprint = {};  // from a freshly seeded clone
  std::string agent_id = {};
  std::string project_id = {};
  std::filesystem::path working_dir = {};  // the clone, or the project folder in place
  std::uint32_t slot = 0;
  std::optional<bool> base_behind_origin = {};  // none when not determined
  bool seed_without_local_source = false;
  bool in_place = false;
  bool clear_pending = false;  // clear a `preparation` of "pending"
};

// A reserved slot: `guard` is present when this reservation wrote it, and
// gives it back when dropped while armed.
struct SlotReservation {
  std::uint32_t slot = 0;
  std::optional<gui::SlotRelease> guard;
};

// Makes the agent's working folder and launch line ready. A remote agent
// (metadata with a host) goes to the hosts' preparation ("notBuilt" without
// one). Errors: "project directory missing", "portSlotOutOfRange", the
// reservation's, the clone folder's or the clone creation's error text, the
// record's save. A failure before the record is made gives a newly reserved
// slot back; trust, hooks, managed-base, spare-refresh and restore failures
// are logged and the launch goes on.
std::expected<PreparedLaunch, std::string> prepare_clone_and_port(agents_plugin::AppState& state,
                                                                  std::string_view agent_id, const AttachMeta& meta);

// The agent's slot: the metadata's when it is durable; otherwise the slot
// reserver's (writing `preparation` "pending" too when `mark_pending`), with
// an armed guard when it was newly reserved. Without a reserver, an agent
// that already holds a `portSlot` keeps it and any other fails "notBuilt".
// A refusal logs "launch.refused agent= reason=slotReserve".
std::expected<SlotReservation, std::string> reserve_launch_slot(agents_plugin::AppState& state, const AttachMeta& meta,
                                                               std::string_view agent_id, bool mark_pending);

// Records a preparation under the store's write lock: the project's
// `baseBehindOrigin` and `seedNoLocalSource` when determined; the agent's
// `portSlot` when it has none (a different stored slot is kept, WARN
// launch.slot_kept); "pending" cleared when asked; `inPlace` set and
// `clonePath` cleared in place, else `clonePath` set and a given baseline
// stored. An agent found in no project changes nothing but the project's
// facts. The store's error text on failure.
std::expected<void, std::string> commit_launch_prep(agents_plugin::AppState& state, const LaunchPrep& prep);

// The launch record of a GUI launch: records `working_dir` as the agent's
// `clonePath` (and `slot` when it holds none), registers a fresh settle latch
// for the agent and starts the settle thread through the settle starter.
// "agent not found", the record's error, "notBuilt" without a starter, or
// "failed to spawn thread".
std::expected<void, std::string> spawn_settle_for_gui_session(agents_plugin::AppState& state,
                                                              std::string_view agent_id,
                                                              const std::filesystem::path& working_dir,
                                                              std::uint32_t slot);

}  // namespace launch_prep
