// Before a thread of an agent is started or attached: is the agent still
// listed in the user's workspace, and may a new thread start while host
// cleanups run? Asked by the attach, the command runner, the spawn core and
// the shell dock.
//
// Blocks (it reads the store): call it from a plain thread or the blocking
// pool, never an Asio thread, and with no lock of the state held.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace thread_gate {

// The cleanup's two answers before a new thread starts. The application's
// are the cleanup module's; `AdmitAll` admits every thread.
class CleanupAdmission {
 public:
  virtual ~CleanupAdmission() = default;
  // None, or "cleanupInProgress" while a cleanup marker holds the project.
  virtual std::optional<std::string> admit_new_thread(const workspace::Workspace& view,
                                                      std::string_view project_id) = 0;
  // None, or "cleanupInProgress" when a host cleanup in flight covers one of
  // the directories the agent's thread occupies (one per machine).
  virtual std::optional<std::string> fence_thread_roots(const workspace::Workspace& view,
                                                        const workspace::Project& project,
                                                        const workspace::Agent& agent) = 0;
};

class AdmitAll final : public CleanupAdmission {
 public:
  std::optional<std::string> admit_new_thread(const workspace::Workspace&, std::string_view) override { return {}; }
  std::optional<std::string> fence_thread_roots(const workspace::Workspace&, const workspace::Project&,
                                                const workspace::Agent&) override {
    return {};
  }
};

// The application's: the cleanup markers of the workspace value asked
// (cleanup::admit_new_thread, and cleanup::admit_path for each folder that
// cleanup::agent_folders gives for the agent). Keeps nothing.
class MarkerAdmission final : public CleanupAdmission {
 public:
  std::optional<std::string> admit_new_thread(const workspace::Workspace& view, std::string_view project_id) override;
  std::optional<std::string> fence_thread_roots(const workspace::Workspace& view, const workspace::Project& project,
                                                const workspace::Agent& agent) override;
};

// First failure wins: the store's error text when it cannot be opened;
// "agent not found" when the project or the agent in its list is missing;
// the cleanup's refusal of the project; the fence of the thread's roots.
std::expected<void, std::string> listed_for_app(const store::AppHandle& app, store::AppState& state,
                                                CleanupAdmission& cleanup, std::string_view project_id,
                                                std::string_view agent_id);

}  // namespace thread_gate
