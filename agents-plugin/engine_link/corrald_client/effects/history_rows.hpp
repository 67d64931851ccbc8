// One row of the interface's history list from one provider session an
// engine reported: whether it belongs to the user's projects (a project path,
// or one of the application's clones), which project, which agent still
// holds it, and the title to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/protocol/server_msg.hpp"

namespace corrald_client {

// The machine a session came from.
struct HistorySource {
  std::optional<std::string> host_id;           // none: this computer
  std::optional<std::string> remote_base_root;  // a remote host's base root, when known
};

// What the row builder reads of the user's workspace.
struct HistoryWorkspace {
  const std::vector<workspace::Project>* projects = nullptr;
  const std::vector<workspace::Host>* hosts = nullptr;
  std::optional<std::string> local_clones_root;
};

struct HistoryRow {
  std::string session_id;
  std::optional<std::string> host_id;
  std::optional<std::string> host_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string display_title;
  std::optional<std::string> default_label;
  std::optional<std::string> branch;
  std::int64_t last_at = 0;
  std::optional<std::string> snippet;
  std::optional<std::string> matched_in;
  std::string state;  // "open", "closed", "projectRemoved", "hostOffline"
  std::optional<std::string> open_agent_id;
  bool operator==(const HistoryRow&) const = default;

  // The keys of the row in order, absent values as null.
  std::string to_json() const;
};

// "claude", "codex", "agent" or "muse", one space, one or more ASCII digits.
bool is_default_agent_label(std::string_view text);

// The row of one session, or none when it lies outside the projects and clones.
std::optional<HistoryRow> history_row(const HistorySource& source, const HistoryWorkspace& ws,
                                      const protocol::HistorySession& session, bool offline);

}  // namespace corrald_client
