// The page's host commands: the registry (host_add, host_list, host_remove),
// the probe and the history status (host_probe, host_history_status), the
// SSH aliases for the host picker (host_ssh_aliases) and the Windows-side
// commands (ssh_import_windows_scan, ssh_import_windows, host_distro_key),
// which refuse "notWindows" in this build.
//
// Locks: the store's write guard for a registry change or a probe's update,
// the workspace mutex only to copy a host's alias or the host ids, the client
// map's mutex only to take a client out or look one up; nothing is held
// across ssh runs. The async bodies run on the blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/host/history.hpp"
#include "agents-plugin/hosts_and_terminals/host/probe.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "json/buffered.hpp"

namespace agents_plugin {
class AppState;
}

namespace host {

// The host's history status: the engine client's welcome ("supported" with
// the feature "history", "tooOld" without, "unknown" without a ready client)
// and the last recorded retention outcome.
HostHistory host_history(agents_plugin::AppState& state, std::string_view host_id);
// The daemon code of a client's features while it is ready (none: not ready).
HistoryDaemon history_daemon_of(const std::optional<std::vector<std::string>>& ready_features);
// One entry per host record, by id (a later record with the same id wins).
std::map<std::string, HostHistory> hosts_history(agents_plugin::AppState& state);

// Writes the report's facts into the record: remoteBaseRoot (from home), os,
// arch, remoteMusePath, remoteCodexPath; codexAuthed only ever set. Answers
// whether the Muse path and whether the Codex path changed.
std::pair<bool, bool> apply_probe_to_host(workspace::Host& host, const ProbeReport& report);

// The answer of host_probe: the report's keys in order with the history codes.
std::string probe_result_json(const ProbeReport& report, const HostHistory& history);

}  // namespace host

namespace host_commands {

// The alias trimmed of Unicode white space, or the refusal:
// "host alias cannot be empty", "host alias cannot start with '-' or contain
// whitespace or ':'".
std::expected<std::string, std::string> checked_alias(std::string_view alias);
// The given label trimmed; the alias when none is given or it is blank.
std::string label_for(const std::optional<std::string>& label, const std::string& alias);
// 8 lowercase hex digits of a fresh UUID, drawn until no host has it. `draw`
// is the source (the kernel's UUIDs by default).
std::string new_host_id(const std::vector<workspace::Host>& hosts,
                        const std::function<std::string()>& draw = {});

// One item of ssh_import_windows' `keys`: {"name","copy"} in any order, or
// [name, copy].
struct ImportKey {
  std::string name;
  bool copy = false;
};
// The items, or the reader's message (not yet wrapped).
std::expected<std::vector<ImportKey>, std::string> read_import_keys(const json::Buffered& keys);

}  // namespace host_commands

namespace gui {

std::span<const CommandRow> host_command_rows();

}  // namespace gui
