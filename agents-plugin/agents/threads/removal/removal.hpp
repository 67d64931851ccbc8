// Removing agents and projects for good: `agent_remove_in` ends one agent's
// thread (engine child, sessions, processes), promotes the files the user
// chose, takes the agent and its tasks out of the workspace and deletes its
// clone; `project_remove_in` does the same checks for every agent of a
// project and hands the teardown of everything the project occupies, here
// and on its hosts, to `teardown_project` (through the thread host).
// Remote folders and sessions that cannot go now are recorded on their host
// for its sweep.
//
// Both procedures refuse, before a record, clone or file is touched, while
// anything of an agent may still be alive or another instance may own it.
// Everything outside their logic is reached through `thread_gate::ThreadHost`
// and `store::Backend`.
//
// Blocking: the procedures hold agents' lifecycle locks exclusively and wait
// on the engine, process scans and cleanups; run them on the blocking pool or
// a plain thread, never on an Asio thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents-plugin/agents/threads/idle_reap/reap.hpp"
#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"
#include "agents-plugin/clones/sides/baseline/baseline.hpp"

namespace agents_plugin {
class AppState;
}
namespace store {
class Backend;
}
namespace this_pc_io {
class DistroExec;
}

namespace removal {

using TextResult = std::expected<void, std::string>;

// One agent's thread as the removal sees it: what crosses the thread host,
// and what decides where its processes are looked for.
struct RemovalFacts {
  thread_gate::ThreadFacts thread{};
  std::string project_folder{};
  bool in_place = false;  // works directly in the project folder
  bool remote = false;    // the agent has a host id, known or not
  // the clone's files as it was made: what the second look at the loss
  // compares against, as the person's question did
  agents::clone::Fingerprints baseline{};
};

// The scan of the thread's folder: the project folder in place, else the
// clone (none without one).
thread_gate::ScanRequest scan_request_for(const RemovalFacts& facts);

// A finished removal: the clone folder it kept, if any (the record is gone
// all the same), or the refusal's text.
using RemoveResult = std::expected<std::optional<thread_gate::KeptClone>, std::string>;

// One agent whose clone is about to go (removed, or left by a move), as the
// workspace holds it now, with what its project's assessment reads.
struct AgentSnapshot {
  RemovalFacts facts;
  std::vector<std::string> promote_ignore;
  std::vector<std::string> baseline_globs{};  // the top-level files an applied baseline copies back
};

// The agent's snapshot: "project not found", "agent not found".
std::expected<AgentSnapshot, std::string> agent_snapshot(agents_plugin::AppState& state, std::string_view project_id,
                                                         std::string_view agent_id);

// The second look at what the agent's clone holds, once nothing can write
// there any more: true when giving the clone up now would lose work, the
// `kept` files copied into the project first. The rule of the person's
// question; blocks for the assessment (its own deadline bounds it).
bool clone_loses_work(const AgentSnapshot& agent, std::span<const std::string> kept);

// What the person was shown before asking for the removal.
struct Assessed {
  // The agent ids the question named (a project's); none: not compared.
  std::optional<std::vector<std::string>> agent_ids{};
  // The answer showed no loss: once nothing can write any more the removal
  // assesses again and refuses "workChanged" when it finds loss now.
  bool no_loss = false;
};

// Files copied from an agent's clone into the project folder before its
// clone goes, by agent id.
using PromoteFiles = std::unordered_map<std::string, std::vector<std::string>>;

// What goes into the project folder before an agent's clone is deleted.
struct Promotion {
  Promotion() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): the chosen files alone
  Promotion(std::vector<std::string> chosen) : files(std::move(chosen)) {}
  std::vector<std::string> files{};  // the clone-only files the person chose
  bool baseline = false;             // a pending baseline applied: the baseline files the agent changed
};

// Removes the agent: every step of the removal in its fixed order. The
// refusal codes: "project not found", "agent not found",
// "agentOwnedElsewhere[:<holder>]", "ownershipUnavailable",
// "childReleaseUnconfirmed", "workChanged", "cleanupInProgress",
// "folderInUse", a workspace refusal's own text,
// "promotionIncomplete:<json>", the teardown's and the store's texts. Each
// refusal is logged once ("agent_remove.refused"). A clone folder that is
// not deleted (outside the projects folder, or its cleanup stopped) is
// logged and answered.
RemoveResult agent_remove_in(thread_gate::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                             std::string_view project_id, std::string_view agent_id,
                             const Promotion& promotion, const Assessed& assessed = {});

// The reaper's look-up of an agent's session, in the first project listing
// the id; none when no project does.
std::optional<idle_reap::ReapCandidate> agent_session_target(agents_plugin::AppState& state,
                                                             std::string_view agent_id);

// Removes the project with all its agents, each agent's files in `promote`
// copied into the project folder first. Refusals as `agent_remove_in`'s,
// per agent, and the project's own ("project_remove.refused"), among them
// "rosterChanged" when the project's agents are not the ids the person was
// asked about and "promotionIncomplete:<json>" (nothing removed; the files
// copied before stay). `lossy_count` is only logged.
TextResult project_remove_in(thread_gate::ThreadHost& host, agents_plugin::AppState& state, store::Backend& store,
                             std::string_view project_id, std::optional<std::uint64_t> lossy_count,
                             const Assessed& assessed = {}, const PromoteFiles& promote = {});

// The project's agent ids as the store holds them on disk, sorted.
thread_gate::Roster project_roster_on_disk(store::Backend& store, std::string_view project_id);

// Moves the project from each deferred host's seededProjects to its
// orphanedProjects and saves; each host with its orphanedProjects +
// orphanedClones count, or the store's text.
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> defer_remote_project_dirs(
    store::Backend& store, std::span<const std::string> host_ids, std::string_view project_id);

// What the teardown reaches in the later parts of the plug-in: the agent's
// live browser views and the attachment files of removed tasks.
struct TeardownHooks {
  std::function<void(std::string_view agent_id, std::string_view reason)> unload_live;
  std::function<void(std::span<const std::string> paths)> delete_attachments;
};

// Everything the project occupies: browser views, sessions, processes, port
// forwards, terminal sessions, the record with its tasks, the admitted
// cleanups (the local one under the clone and spare guards, each remote one
// under its host's base guard), attachments and cached seed plans. Fails
// only before the record left the workspace.
TextResult teardown_project(agents_plugin::AppState& state, store::Backend& store, const TeardownHooks& hooks,
                            thread_gate::ProjectFacts facts);

// Records a session of a host that could not be killed in its
// orphanedSessions, for the reconnect sweep. Never fails; logs what it did.
void mark_session_orphaned(store::Backend& store, std::string_view host_id, std::string_view session);
// The same for a project whose folders on the host could not be torn down.
void mark_project_orphaned(store::Backend& store, std::string_view host_id, std::string_view project_id);
// Takes the project out of the host's seededProjects.
void clear_seeded_project(store::Backend& store, std::string_view host_id, std::string_view project_id);

// Removes an agent's clone inside the application's own Linux distribution
// with one `rm -rf` of the clone and its ".building" staging folder. A clone
// outside the distribution's clones subtree is never touched. Reports in the
// log only; `label` names the calling operation.
void remove_this_pc_clone(this_pc_io::DistroExec& exec, std::string_view agent_id, std::string_view clone_path,
                          std::string_view label);

}  // namespace removal
