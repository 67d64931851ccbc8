#include "agents-plugin/providers/claude/claude_config/panel.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "agents-plugin/providers/claude/claude_config/candidates.hpp"

namespace claude_config {

namespace {

struct PanelKey {
  std::string_view key;
  std::string_view first;   // a top-level key, or "a.b" for a nested one
  std::string_view second;  // a further place, or empty
};

constexpr std::array<PanelKey, 19> kPanelKeys{{
    {"tips", "spinnerTipsEnabled", ""},
    {"recap", "awaySummaryEnabled", ""},
    {"chrome", "claudeInChromeDefaultEnabled", ""},
    {"editor", "editorMode", ""},
    {"thinking", "alwaysThinkingEnabled", ""},
    {"prStatus", "prStatusFooterEnabled", ""},
    {"workflows", "enableWorkflows", ""},
    {"gitignore", "respectGitignore", ""},
    {"artifacts", "enableArtifact", ""},
    {"autoScroll", "autoScrollEnabled", ""},
    {"autoCompact", "autoCompactEnabled", ""},
    {"checkpoints", "fileCheckpointingEnabled", ""},
    {"progressBar", "terminalProgressBarEnabled", ""},
    {"turnDuration", "showTurnDuration", ""},
    {"reduceMotion", "prefersReducedMotion", ""},
    {"notifChannel", "preferredNotifChannel", ""},
    {"remoteControl", "remoteControlAtStartup", ""},
    {"permissionMode", "permissions.defaultMode", "permissionMode"},
    {"worktreeBaseRef", "worktree.baseRef", ""},
}};

const PanelKey* pn_fixed(std::string_view key) {
  const auto it = std::find_if(kPanelKeys.begin(), kPanelKeys.end(), [&](const PanelKey& k) { return k.key == key; });
  return it == kPanelKeys.end() ? nullptr : &*it;
}

std::vector<std::string> pn_split(std::string_view dotted) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = dotted.find('.');
    out.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    dotted.remove_prefix(dot + 1);
  }
}

// The value at `path` in `document`, when it is there and not null.
const json::Value* pn_lookup(const json::Value& document, const std::vector<std::string>& path) {
  const json::Value* here = &document;
  for (const std::string& key : path) {
    if (!here->is_object()) return nullptr;
    here = here->get_object().if_contains(key);
    if (!here) return nullptr;
  }
  return here->is_null() ? nullptr : here;
}

}  // namespace

std::vector<SettingsFile> settings_files(const SettingsStore& store, const std::optional<std::string>& project_dir,
                                         const std::optional<std::string>& config_dir, const std::string& home) {
  std::vector<SettingsFile> files;
  if (project_dir) {
    files.push_back({store.join(*project_dir, {".claude", "settings.local.json"}), "projectLocal"});
    files.push_back({store.join(*project_dir, {".claude", "settings.json"}), "project"});
  }
  const std::string claude_dir = config_dir ? *config_dir : store.join(home, {".claude"});
  files.push_back({store.join(claude_dir, {"settings.json"}), "user"});
  files.push_back({store.join(config_dir ? *config_dir : home, {".claude.json"}), "legacy"});
  return files;
}

std::vector<std::string> settings_paths(const SettingsStore& store, const std::optional<std::string>& project_dir,
                                        const std::optional<std::string>& config_dir, const std::string& home) {
  std::vector<std::string> paths;
  for (SettingsFile& file : settings_files(store, project_dir, config_dir, home)) paths.push_back(std::move(file.path));
  return paths;
}

std::vector<std::vector<std::string>> panel_key_paths(const std::string& key) {
  const PanelKey* fixed = pn_fixed(key);
  if (!fixed) return {{key}};
  std::vector<std::vector<std::string>> paths{pn_split(fixed->first)};
  if (!fixed->second.empty()) paths.push_back(pn_split(fixed->second));
  return paths;
}

std::vector<ConfigValue> read_in(const SettingsStore& store, const std::optional<std::string>& project_dir,
                                 const std::optional<std::string>& config_dir, const std::string& home,
                                 const std::vector<std::string>& keys, const StoragePaths& storage) {
  std::vector<SettingsCandidate> candidates;
  for (SettingsFile& file : settings_files(store, project_dir, config_dir, home))
    candidates.push_back({std::move(file.path), std::move(file.source)});
  std::vector<ParsedCandidate> documents =
      parsed_candidates(candidates, [&](const std::filesystem::path& path) -> std::optional<std::string> {
        FileRead read = store.read(path.string());
        if (read.kind != FileRead::Kind::Content) return std::nullopt;
        return std::move(read.bytes);
      });
  std::erase_if(documents, [](const ParsedCandidate& d) { return !d.document.is_object(); });

  std::vector<ConfigValue> values;
  const std::size_t count = std::min(keys.size(), kMaxPanelKeys);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = keys[i];
    std::vector<std::vector<std::string>> places = panel_key_paths(key);
    if (!pn_fixed(key)) {
      const auto stored = storage.find(key);
      if (stored != storage.end() && !stored->second.empty() && stored->second != std::vector<std::string>{key})
        places = {stored->second, {key}};
    }
    const auto found = [&]() -> std::optional<ConfigValue> {
      for (const ParsedCandidate& document : documents) {
        for (const std::vector<std::string>& place : places) {
          if (const json::Value* value = pn_lookup(document.document, place))
            return ConfigValue{key, *value, document.scope};
        }
      }
      return std::nullopt;
    }();
    if (found) values.push_back(std::move(*found));
  }
  return values;
}

json::Array config_values_json(const std::vector<ConfigValue>& values) {
  json::Array out;
  out.reserve(values.size());
  for (const ConfigValue& v : values) {
    json::Object entry;
    entry["key"] = v.key;
    entry["value"] = v.value;
    entry["source"] = v.source;
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace claude_config
