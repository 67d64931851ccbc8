// The page's usage quota: gui_quota answers a Claude configuration folder's
// quota at once from the process-wide cache and starts at most one
// background refresh when the reading is missing or two minutes old. The
// shared cache file (and, for the default folder, the usage tracker's file)
// is re-read only when the entry's own reading is missing or 10 s old.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/claude/quota/refresh.hpp"

namespace gui {

std::span<const CommandRow> quota_rows();

// What gui_quota reads and starts; the command's own services by default.
struct QuotaSources {
  // <data dir>/quota, created; none when it cannot be.
  std::function<std::optional<std::filesystem::path>()> quota_dir;
  // The default Claude configuration folder (CLAUDE_CONFIG_DIR, else ~/.claude).
  std::function<std::optional<std::filesystem::path>()> claude_dir;
  // Starts the refresh of a key on a thread of its own; may throw
  // std::system_error when no thread can be started.
  std::function<void(std::string key, std::optional<std::filesystem::path> config_dir,
                     std::optional<std::filesystem::path> shared_path)>
      spawn_refresh;
};

// The shared cache file's name for a configuration folder: "account.json"
// for none or "", else the folder text's 64-bit FNV-1a as 16 hex digits and
// ".json".
std::string quota_file_name(const std::optional<std::string>& config_dir);

// The answer (compact JSON: the reading with its age, or null) over `caches`.
std::string quota_answer(quota::Caches& caches, const std::optional<std::string>& config_dir,
                         const QuotaSources& sources);

}  // namespace gui
