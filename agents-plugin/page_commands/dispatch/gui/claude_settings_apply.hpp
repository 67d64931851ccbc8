// Applying Claude Code settings for the machine one agent runs on
// (`gui_claude_config_apply`): four keys written into the user's
// settings.json, every key removed from the project's settings.local.json so
// it no longer overrides, and all other keys handed to Claude Code itself
// (`claude -p "/config k=v ..."`, headless, hooks off). A host's files are
// written with compare-before-write and up to three attempts.
//
// Every call blocks (file locks, SSH scripts, `claude` runs of up to
// `ConfigCli::deadline` each): run it on the blocking pool. The workspace
// mutex is held only inside the snapshot and host lookups.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "agents-plugin/providers/claude/remote_settings/ssh.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

struct ConfigChange {
  std::string key;
  std::string value;
};

struct ConfigOutcome {
  std::vector<std::string> for_cli;  // the keys handed to Claude Code, in change order
  bool persisted = true;             // false: the command-line pass failed (only logged)
};

// Where an agent's settings live: the user file and, with a working
// directory, the project-local file (paths in the store's form).
struct ConfigPlace {
  std::string agent_id;
  bool remote = false;
  std::string user_settings;
  std::optional<std::string> project_local;
};

// How the command-line pass runs: on this computer (`home` from HOME, the
// probe directory, the bare home as CLAUDE_CONFIG_DIR) or on a host.
struct ConfigCli {
  std::optional<std::filesystem::path> home;
  std::filesystem::path probe_dir;
  std::optional<std::filesystem::path> bare_home;
  std::optional<remote_settings::SshHost> host;
  std::optional<std::string> host_claude;  // the host's recorded Claude program
  std::chrono::milliseconds deadline{45'000};
};

// The first changes of a batch that the file steps look at.
inline constexpr std::size_t kConfigFileChanges = 500;
// The keys written into the user settings file.
bool is_direct_config_key(std::string_view key);

// The "/config" requests for the selected changes: one for every value
// without a space, joined, first; then one per value with a space.
std::vector<std::string> config_cli_commands(const std::vector<ConfigChange>& selected);

// The attempts and the command-line pass over an opened store.
std::expected<ConfigOutcome, std::string> config_apply_in(claude_config::SettingsStore& store, const ConfigPlace& place,
                                                          const ConfigCli& cli,
                                                          const std::vector<ConfigChange>& changes);

// The command's body: resolves the agent's machine, its files and its
// command-line pass, then `config_apply_in`.
std::expected<ConfigOutcome, std::string> config_apply_blocking(const kit::AppHandle& app,
                                                                agents_plugin::AppState& state,
                                                                std::string_view agent_id,
                                                                std::string_view project_id,
                                                                const std::vector<ConfigChange>& changes);

}  // namespace gui
