// Admission during cleanup: nothing new starts inside a footprint while its
// cleanup marker exists. A new thread in a project under cleanup, a path in a
// footprint being cleaned, or a move of an agent to such a place is refused
// with "cleanupInProgress"; and where an agent's own folder lies, which the
// checks and the cleanup's view of the application share.
//
// Contract: pure checks over the settings map (markers.hpp) and the record
// fields their caller holds (a snapshot or the value under the store's write
// lock); they change nothing. The workspace-level forms that look those
// fields up are agents-plugin/workspace_store/cleanup_admission/. A check on
// a snapshot can be overtaken by a cleanup that begins right after it; the
// cleanup's own checks see the new work then.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"

namespace cleanup {

inline constexpr std::string_view kCleanupInProgress = "cleanupInProgress";

// None (admitted) or "cleanupInProgress".
using Admission = std::optional<std::string>;

// Where an agent's own folder lies: "local" or a host id, and the path there.
struct AgentFolder {
  std::string host;
  std::string path;

  bool operator==(const AgentFolder&) const = default;
};

// What of an agent's record and of its host's decides where its folder lies.
struct AgentPlace {
  std::optional<std::string> clone_path;        // "clonePath"
  std::optional<std::string> host_id;           // "hostId": none for this computer
  bool in_place = false;                        // "inPlace": no folder of its own
  std::optional<std::string> host_base_root;    // the host record's "remoteBaseRoot", when the host is known
};

// Refused while a marker of either phase, on any host, holds `project_id`.
Admission admit_project(const Settings& settings, std::string_view project_id);

// Refused while a marker of either phase on `host` (exact text) covers `path`.
Admission admit_path(const Settings& settings, std::string_view host, std::string_view path);

// "<base>/clones/<project>/<agent>" in the plain style: the base as it is.
std::string remote_agent_folder(std::string_view base_root, std::string_view project_id, std::string_view agent_id);

// At most one folder: none in place; the recorded "clonePath" on the agent's
// host ("local" without one); else, on a host with a "remoteBaseRoot", the
// folder built under it; else none.
std::vector<AgentFolder> agent_folders(std::string_view project_id, std::string_view agent_id,
                                       const AgentPlace& place);

// The target of a move: none is this computer, whose check is the project's
// alone; a host with its "remoteBaseRoot" when the host is known and has one.
struct MoveTarget {
  std::string host_id;
  std::optional<std::string> base_root;
};

// The project's check, then (a target host with a base root) the path check
// of the agent's folder under that base.
Admission admit_target(const Settings& settings, std::string_view project_id, std::string_view agent_id,
                       const std::optional<MoveTarget>& target);

}  // namespace cleanup
