// Small operations on the workspace records shared by the store and the
// command bodies: the permission-mode decay applied whenever a workspace is
// read back, project availability and path checks, task title checks and
// updates, glob lists, short random ids, the attachment files still
// referenced, the removal targets of an agent's clone, the promotion target
// check, the elapsed-time text of the spawn timeline and the re-pointing of a
// project at another folder. No state, no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace workspace {

// What a stored permission mode becomes when the application reads its
// workspace back after a restart: the mode that survives, or none when the
// agent's harness does not list the mode (it stays as it is). The harness
// gives the rule (`harness::mode_after_restart`).
using ModeAfterRestart = std::function<std::optional<std::string>(AgentKind kind, std::string_view mode)>;

// Replaces every agent's mode that `after_restart` knows by the mode that
// survives a restart, except for the agents of the session set
// (`permission_decay.exempt`); each agent changed joins the decayed set.
// Gives the number changed; an empty rule changes nothing.
std::size_t decay_permission_modes(Workspace& ws, const ModeAfterRestart& after_restart);

// Every project's `available`: whether the metadata of its path can be read.
void mark_availability(Workspace& ws);

// The display name of a project in `path`: its last component when that is a
// plain name ("." and trailing separators skipped) in valid UTF-8; else the
// whole path with each invalid sequence as U+FFFD ("/" names itself).
std::string folder_display_name(std::string_view path);

// Points the project at the folder `path`: `path` as given, the name from
// folder_display_name, `identity` in place of the old one (none clears it),
// and available. Agents, tasks and every other field stay.
void repoint_project(Project& project, std::string path, std::optional<ProjectIdentity> identity);

// "project path is not valid UTF-8", "project path does not exist",
// "project path is not a directory", checked in that order.
std::optional<std::string> validate_path(std::string_view path);

// The title trimmed of Unicode white space; "task title cannot be empty" or
// "task title is too long" (more than 120 scalar values).
std::expected<std::string, std::string> validate_task_title(std::string_view title);

struct TaskUpdate {
  Task task;                                // a copy of the task as updated
  std::vector<std::string> dropped_paths;   // old attachments no longer referenced, in old order
};

// Updates the first task with `id`; none when there is no such task.
std::optional<TaskUpdate> update_task(std::vector<Task>& tasks, std::string_view id, std::string title,
                                      std::string details, std::vector<Attachment> attachments);

// Removes every task of `agent_id` (the others keep their order) and gives
// the attachment paths of the removed ones, in order.
std::vector<std::string> remove_agent_tasks(std::vector<Task>& tasks, std::string_view agent_id);

// Removes every entry equal to `glob`; true when any was removed.
bool remove_promote_ignore(Project& project, std::string_view glob);

// The canonical paths of every task attachment (root tasks and each
// project's own); attachments that cannot be resolved are left out.
std::set<std::string> attachment_references(const Workspace& ws);

}  // namespace workspace

// 8 lowercase hexadecimal digits: the start of a random version-4 UUID's
// simple form. Stops the process when the system's entropy source fails
// ("could not retrieve random bytes for uuid: <error>").
std::string uuid_v4();

// Why a clone folder is kept rather than deleted: it lies outside the local
// projects folder, or it is not the agent's own clone folder.
inline constexpr std::string_view kCloneOutsideProjectsFolder = "outsideProjectsFolder";
inline constexpr std::string_view kCloneNotAgentClone = "notAgentClone";

// What decides whether and where an agent's clone is removed.
struct AgentRemovalFacts {
  std::string agent_id;  // the clone's folder must end in it
  bool preserved = false;
  bool in_place = false;
  std::optional<std::string> clone_path;
  std::optional<std::string> host_id;
  std::optional<std::string> remote_base_root;  // the host's, when known
};

// A local target: the clone path and its scratch siblings.
cleanup::Footprint local_target_key(const std::string& clone_path);
// A local target of one path.
cleanup::Footprint local_target(const std::string& path);
// The clone path and "<clone path>.building" on the host, when the clone lies
// inside the host's clones folder under `base_root`.
std::optional<cleanup::Footprint> remote_clone_removal_plan(const std::string& host_id, const std::string& clone_path,
                                                            const std::string& base_root);
// None for a preserved or in-place agent or one without a clone path, and
// for a clone path that is not the agent's own clone folder (logged; such a
// folder is never deleted): <projects>/<project folder>/<agent folder> on
// this computer, <base>/clones/<project key>/<agent folder> on a host, the
// agent folder "<word>-<agent id>" or the id alone.
std::optional<cleanup::Footprint> clone_removal_target(const AgentRemovalFacts& facts);
// The reason the agent's clone path is kept by that rule, if it is.
std::optional<std::string_view> clone_kept_reason(const AgentRemovalFacts& facts);

// The refusal of a promotion destination: "ioError" when it cannot be
// resolved, "unsafeRelpath" when its folded canonical path is not the inside
// root or below it, or is the outside root or below it. The roots are given
// folded.
std::optional<std::string> promote_target_check(std::string_view inside_root, std::string_view outside_root,
                                                const std::filesystem::path& destination);

// "-" when either is absent; else the whole milliseconds from start to moment
// (0 when the moment is earlier).
std::string elapsed_ms_text(std::optional<std::chrono::steady_clock::time_point> start,
                            std::optional<std::chrono::steady_clock::time_point> moment);
