/*
 * Turns missing values, lookups and other subsystems' outcomes into the forms callers share: fixed
 * error texts, optionals, plain codes and booleans. The functions keep no state of their own.
 * has_agent_with_provider_session rests on agent_by_provider_session, so both follow one rule, and
 * project_ids holds the workspace lock while it copies the ids out.
 */
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/io_kind_name.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace command_adapters {

std::uint8_t release_engine_child(const std::optional<corrald_client::ClientPtr>& client, std::string_view agent,
                                  std::chrono::milliseconds limit) {
  // An empty optional and an optional holding a null pointer both count as no client; neither
  // waits for `limit`.
  if (!client || !*client) return kNoEngineClient;
  return static_cast<std::uint8_t>(corrald_client::ensure_child_released(*client, agent, limit));
}

std::expected<const workspace::Project*, std::string> project_required(const workspace::Project* project) {
  if (project == nullptr) return std::unexpected(std::string("project not found"));
  return project;
}

std::expected<std::string, std::string> remote_home_required(std::optional<std::string> home) {
  if (!home) return std::unexpected(std::string("could not resolve remote $HOME on the host"));
  return std::move(*home);
}

std::optional<std::filesystem::path> removed_folder(std::optional<std::filesystem::path> folder) {
  if (!folder) return std::nullopt;
  std::error_code ec;
  (void)std::filesystem::status(*folder, ec);
  // `status` follows links and any error counts, so a dangling link or a folder behind a denied
  // directory is reported as removed too, not just a missing one.
  if (!ec) return std::nullopt;
  return folder;
}

// The result points into `agents`, so it lasts only until that vector is changed or destroyed;
// null means no match.
const workspace::Agent* agent_by_provider_session(const std::vector<workspace::Agent>& agents,
                                                  const std::optional<std::string>& host_id,
                                                  std::string_view session_id) {
  for (const auto& agent : agents) {
    // Two empty optionals compare equal, so a search without a host id matches just the agents
    // that have none.
    if (agent.host_id != host_id) continue;
    if (agent.claude_session_id == session_id || std::ranges::find(agent.session_history, session_id) !=
                                                     agent.session_history.end())
      return &agent;
  }
  return nullptr;
}

bool has_agent_with_provider_session(const std::vector<workspace::Agent>& agents,
                                     const std::optional<std::string>& host_id, std::string_view session_id) {
  return agent_by_provider_session(agents, host_id, session_id) != nullptr;
}

std::expected<std::filesystem::path, std::string> agent_clone_folder(const workspace::Project& project,
                                                                     const workspace::Agent& agent) {
  return agents::clone::agent_clone_dir(project.name, project.id, agent.label, agent.id);
}

std::expected<bool, std::string> kill_terminal_session(const transport::Transport& box, std::string_view name) {
  auto outcome = tmux::kill_session(box, name);
  if (!outcome) return std::unexpected(outcome.error());
  // A call that went through without ending a session gives false, not an error; a second kill of
  // the same name ends this way.
  return *outcome == tmux::CallOutcome::Succeeded;
}

std::set<std::string, std::less<>> project_ids(agents_plugin::AppState& state) {
  std::set<std::string, std::less<>> ids;
  auto ws = state.store().workspace.lock();
  for (const auto& p : ws->projects) ids.insert(p.id);
  return ids;
}

std::string holds_unreadable(const kit::IoError& error) {
  return fmt::format("holdsUnreadable kind={}", agent_ownership::io_kind_name(error));
}

void log_line(std::string_view message) { enginelog::write_line(std::string(message)); }

}  // namespace command_adapters
