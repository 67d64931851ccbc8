// The settings the configuration panel shows for one agent: which Claude
// Code settings files are consulted and in which order, where each of the
// panel's short keys lives inside them, and the reading of the values
// (the first file with a value that is not null wins).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "json/value.hpp"

namespace claude_config {

// One value of the panel and the file it came from.
struct ConfigValue {
  std::string key;     // the panel key
  json::Value value;   // a copy of the file's value
  std::string source;  // "projectLocal", "project", "user" or "legacy"
};

// One settings file and its source label.
struct SettingsFile {
  std::string path;
  std::string source;
  bool operator==(const SettingsFile&) const = default;
};

// In order of precedence, built with the store's join:
// project_dir/.claude/settings.local.json ("projectLocal") and
// project_dir/.claude/settings.json ("project") when a project folder is
// given; <claude dir>/settings.json ("user"), where the claude dir is
// config_dir when given, else home/.claude; (config_dir, else
// home)/.claude.json ("legacy").
std::vector<SettingsFile> settings_files(const SettingsStore& store, const std::optional<std::string>& project_dir,
                                         const std::optional<std::string>& config_dir, const std::string& home);
// The same paths without their labels.
std::vector<std::string> settings_paths(const SettingsStore& store, const std::optional<std::string>& project_dir,
                                        const std::optional<std::string>& config_dir, const std::string& home);

// The places of a panel key in a settings document, tried in order: the
// panel's fixed names ("tips" is spinnerTipsEnabled, "permissionMode" is
// permissions.defaultMode and then permissionMode, ...); any other key is
// itself at the top level.
std::vector<std::vector<std::string>> panel_key_paths(const std::string& key);

// Most keys one read resolves; later keys are ignored.
inline constexpr std::size_t kMaxPanelKeys = 500;

// A panel key's storage path as the schema rows give it.
using StoragePaths = std::map<std::string, std::vector<std::string>, std::less<>>;

// The values of `keys` in key order; a key found in no file gives no entry.
// Files that are missing, unreadable or no JSON object are passed over. A
// key outside the fixed table with a storage path (other than its own name)
// is looked up there first, then at its own name.
std::vector<ConfigValue> read_in(const SettingsStore& store, const std::optional<std::string>& project_dir,
                                 const std::optional<std::string>& config_dir, const std::string& home,
                                 const std::vector<std::string>& keys, const StoragePaths& storage);

// The values as the web interface reads them: an array of objects with the
// members "key", "value" and "source", in that order.
json::Array config_values_json(const std::vector<ConfigValue>& values);

}  // namespace claude_config
