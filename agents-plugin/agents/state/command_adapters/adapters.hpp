// Small adapters the command bodies and background threads of several
// subsystems share, each fixing one rule its callers rely on: an error
// text, a membership rule, a time budget or a lookup rule. The walk over
// the workspace's distinct remote hosts is the state poll's
// (state_poll::distinct_remote_hosts); a provider version's text and
// components are claude_cli::CliVersion's own, since the providers' room
// below reads them too; a host's retention script runs through its settings
// store (history_retention::enforce_over_ssh), whose runner has the same
// 20 s budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "kit/io_error.hpp"

namespace agents_plugin {
class AppState;
}

namespace command_adapters {

// What releasing a child waits for the engine.
inline constexpr std::chrono::seconds kReleaseLimit{12};
// The code of a release without an engine client.
inline constexpr std::uint8_t kNoEngineClient = 255;

// The engine's release of the agent's child within kReleaseLimit, as its
// outcome's code; kNoEngineClient without a client (at once).
std::uint8_t release_engine_child(const std::optional<corrald_client::ClientPtr>& client, std::string_view agent,
                                  std::chrono::milliseconds limit = kReleaseLimit);

std::expected<const workspace::Project*, std::string> project_required(const workspace::Project* project);
std::expected<std::string, std::string> remote_home_required(std::optional<std::string> home);

// The folder when its metadata cannot be read (it is gone); none for one
// that exists.
std::optional<std::filesystem::path> removed_folder(std::optional<std::filesystem::path> folder);

// The first agent, in order, whose current session id or session history
// holds `session_id`: with a host id only agents on that host, without one
// only local agents.
const workspace::Agent* agent_by_provider_session(const std::vector<workspace::Agent>& agents,
                                                  const std::optional<std::string>& host_id,
                                                  std::string_view session_id);
bool has_agent_with_provider_session(const std::vector<workspace::Agent>& agents,
                                     const std::optional<std::string>& host_id, std::string_view session_id);

// The agent's clone folder, or the text of why there is none.
std::expected<std::filesystem::path, std::string> agent_clone_folder(const workspace::Project& project,
                                                                     const workspace::Agent& agent);

// Ends the application's tmux session by that name on `box`: whether one
// was ended, or the error text.
std::expected<bool, std::string> kill_terminal_session(const transport::Transport& box, std::string_view name);

// The ids of every project, read under the workspace mutex.
std::set<std::string, std::less<>> project_ids(agents_plugin::AppState& state);

// The texts of an attachment holds file that cannot be read or parsed.
std::string holds_unreadable(const kit::IoError& error);
inline constexpr std::string_view kHoldsUnparseable = "holdsUnparseable";

// One log line, as it is.
void log_line(std::string_view message);

}  // namespace command_adapters
