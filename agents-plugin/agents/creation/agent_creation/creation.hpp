// Adding agents to a project: the record of a new local agent (its id,
// label, kind, model and effort from the user's defaults, its clone folder)
// saved at the front of the project's list, then the claim of the project's
// spare, the eager clone, the spawn timeline and the seed-plan refresh; the
// record of a new remote agent; and the sibling clones a new clone is seeded
// from.
//
// `agent_add` and `agent_add_impl` block their thread for the store's write
// lock, its save and a rename: call them from the command's worker or a plain
// thread, never a runtime thread. They hold the store's write lock only while
// the record is built and saved; the spare claim (under the project's spare
// guard, never waited for) and the start of the eager clone come after it is
// released.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace agent_creation {

// Labels longer than this many characters (Unicode scalar values) are refused.
inline constexpr std::size_t kMaxLabelChars = 60;

// The label trimmed of Unicode white space at both ends; "agent name cannot
// be empty" when nothing is left, "agent name is too long" past 60 characters.
std::expected<std::string, std::string> validate_agent_label(std::string_view label);

// "agent N", N one more than the largest number of the agents' labels that
// read exactly "agent ", "claude ", "muse " or "codex " and ASCII digits
// fitting 64 bits (1 when none does; saturating).
std::string default_agent_label(const std::vector<workspace::Agent>& agents);

// The record of a new local agent of `kind` (a known kind) in the project at
// `project_path`, without its id: the label given or the default one, in
// place when the folder has no .git, model and effort from `defaults` as the
// harness offers them, the view mode given or gui, bare only for a gui agent
// whose harness supports it, the harness's full-autonomy permission mode and
// created now.
workspace::Agent new_agent_record(const std::filesystem::path& project_path,
                                  const std::vector<workspace::Agent>& agents,
                                  const workspace::AgentDefaults& defaults, workspace::AgentKind kind,
                                  std::optional<std::string> label, std::optional<workspace::UiMode> ui_mode,
                                  std::optional<bool> bare);

// Where the eager clone of a new agent copies from and to.
struct EagerCloneTarget {
  std::filesystem::path project_folder;
  std::filesystem::path clone_dir;
};

// None for an agent in place. Otherwise the agent's clone folder, also set as
// the record's `clonePath`; none (and "WARN eager clone_path compute failed:
// ..." logged, the record left without a clone path) when it cannot be
// computed.
std::optional<EagerCloneTarget> eager_clone_path(std::string_view project_name, std::string_view project_id,
                                                 const std::filesystem::path& project_path, workspace::Agent& record);

// A new remote agent of the project on the host, inserted at the front of
// the project's list in `ws` (the caller holds the store's write lock and
// saves). Fails with the cleanup's refusal ("cleanupInProgress"; a null
// `cleanup` admits every thread), "host not found for remote agent" or
// "project not found"; a given label is taken as it is.
std::expected<workspace::Agent, std::string> new_remote_agent_record(thread_gate::CleanupAdmission* cleanup,
                                                                     workspace::Workspace& ws,
                                                                     std::string_view project_id,
                                                                     std::string_view host_id,
                                                                     std::optional<std::string> label);

// The clone paths of the project's other agents that have one: agents not
// preserved before preserved ones, the newest `createdAt` first in each.
std::vector<std::string> other_agent_clone_paths(const std::vector<workspace::Agent>& agents,
                                                 std::string_view agent_id);

// Renames the project's spare clone to `clone_dir` under the project's spare
// guard ("INFO spare_claimed dst= project="); false when there is none, when
// the guard is held (not waited for: "INFO spare_claim_skipped project=
// reason=guardBusy") or the rename fails ("WARN spare claim rename failed:
// ..."), the spare left where it was.
bool try_claim_spare(agents_plugin::AppState& state, std::string_view project_name, std::string_view project_id,
                     const std::filesystem::path& clone_dir);

// How creation starts the eager clone's thread (tests put one that refuses).
struct CreationSeams {
  // Runs `body` on a detached thread; "failed to spawn thread" when it cannot
  // start. Empty: a detached std::thread.
  std::function<std::expected<void, std::string>(std::function<void()> body)> start_thread;
};

// Marks the agent's eager clone pending and starts it on a detached thread
// that keeps `state` alive while it runs ("failed to spawn thread", and the
// mark taken back, when the thread cannot start). `state` must be owned by a
// shared pointer.
std::expected<void, std::string> spawn_eager_clone(agents_plugin::AppState& state, std::string_view project_id,
                                                   std::string_view project_name, std::string_view agent_id,
                                                   const std::filesystem::path& project_folder,
                                                   const std::filesystem::path& clone_dir,
                                                   std::vector<std::filesystem::path> sibling_clone_paths,
                                                   bool managed_base, bool claimed_spare,
                                                   const CreationSeams& seams = {});

// Adds a local agent to the project and saves it first in its list, then
// claims the spare, starts the eager clone, the spawn timeline and the seed
// plan's refresh ("INFO agent_add agent= ui_mode= dur_ms="). Fails, with
// nothing saved, with the label's refusal, "unknownValue" (an unknown view
// mode or kind), the store's error text, the cleanup's refusal, "project not
// found" or "projectFolderMissing". An eager clone that cannot start is
// logged ("WARN agent_add.eager_clone_failed project_id= agent= err=") and
// the saved agent answered all the same.
std::expected<workspace::Agent, std::string> agent_add_impl(api::App& app, agents_plugin::AppState& state,
                                                            std::string_view project_id,
                                                            std::optional<std::string> label,
                                                            std::optional<workspace::UiMode> ui_mode,
                                                            std::optional<bool> bare,
                                                            std::optional<workspace::AgentKind> kind,
                                                            const CreationSeams& seams = {});

// The command: agent_add_impl's answer unchanged.
std::expected<workspace::Agent, std::string> agent_add(api::App& app, agents_plugin::AppState& state,
                                                       std::string_view project_id, std::optional<std::string> label,
                                                       std::optional<workspace::UiMode> ui_mode,
                                                       std::optional<bool> bare,
                                                       std::optional<workspace::AgentKind> kind,
                                                       const CreationSeams& seams = {});

// The page commands' agent creation (AppState::services.creation).
class Creation final : public gui::AgentCreation {
 public:
  gui::Service<workspace::Agent> agent_add(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                                           std::optional<std::string> label, std::optional<workspace::UiMode> ui_mode,
                                           std::optional<bool> bare,
                                           std::optional<workspace::AgentKind> kind) override;
};

}  // namespace agent_creation
