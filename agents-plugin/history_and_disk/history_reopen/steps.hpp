// The reopen's changes to the user's workspace, each run by the caller under
// the store's write guard on the record it saves: adding the new agent,
// setting its provider session, and removing it again (the roll-back); the
// new agent's label, the reopen's log line and two path helpers.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/protocol/server_msg.hpp"

namespace history_reopen {

// Lets the command adjust a new local agent's record before it is inserted
// (the reopen sets its clonePath); an error text refuses the agent.
using RecordHook = std::function<std::expected<void, std::string>(const workspace::Project&, workspace::Agent&)>;

// The agent the add step made, and its project's folder.
struct AddedAgent {
  workspace::Agent agent;
  std::string project_path;
};

struct AddRequest {
  std::string project_id;
  std::optional<protocol::HistorySession> session;  // its title and AI title name the agent
  std::optional<std::string> host_id;               // none: this computer
  RecordHook hook;                                  // none: the record as built
  thread_gate::CleanupAdmission* admission = nullptr;  // null admits every new agent
};

// Adds the new agent to the project: "historyProjectRemoved" for a missing
// project; on this computer the cleanup's refusal, "projectFolderMissing"
// when the folder is not a directory, or the hook's error; on a host the
// remote record's error. The agent goes to the front of the project's list.
std::expected<AddedAgent, std::string> add_step(workspace::Workspace& ws, const AddRequest& request);

// Sets the agent's provider session; a copy of the record afterwards, or
// "agent not found".
std::expected<workspace::Agent, std::string> session_step(workspace::Workspace& ws, std::string_view agent_id,
                                                          const std::string& session_id);

// The roll-back: every agent with the id leaves the project's list; a
// missing project is no error.
void remove_step(workspace::Workspace& ws, std::string_view project_id, std::string_view agent_id);

// The new agent's label: the session's title (not an automatic one), else its
// AI title, each trimmed and cut to 60 characters; else "agent N" after the
// project's numbered agents.
std::string reopen_label(const std::optional<protocol::HistorySession>& session,
                         const std::vector<workspace::Agent>& agents);

// "corrald.history_reopen outcome= host= branch_kind= duration_ms=" to the
// engine log, the milliseconds since `start` (0 if the clock went back).
void log_reopen(std::chrono::steady_clock::time_point start, std::string_view outcome, std::string_view host,
                std::string_view branch_kind);
// A failed reopen: the line with outcome=<error> and branch_kind=default;
// gives the error back.
std::string reopen_failed(std::chrono::steady_clock::time_point start, std::string_view host, std::string error);

// The provider's transcript folder of `cwd` under `base` (the base joined
// with the encoded project folder name); none without a base.
std::optional<std::filesystem::path> provider_project_dir(const std::optional<std::filesystem::path>& base,
                                                          const std::filesystem::path& cwd);

}  // namespace history_reopen
