// The bodies of the three shell settings commands: each runs one locked
// cycle (lock file, snapshot, re-read the file, apply, atomic write, store in
// memory, unlock), so that a change another instance made to the shared
// file meanwhile is kept. They block: run them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell_state/store.hpp"
#include "kit/dirs.hpp"

namespace shell_state {

// The rejection texts.
inline constexpr std::string_view kSaveFailed = "failed to save workspace settings";
inline constexpr std::string_view kUnreadable = "workspaceUnreadable";

using Answer = std::expected<void, std::string>;

// The cycle with `change` in its middle; the data directory as resolved for
// this command.
Answer locked_update(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                     const std::function<void(ShellWorkspace&)>& change);

// `caller` is the label of the calling webview: only "main" may.
Answer set_close_to_tray(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                         std::string_view caller, bool enabled);
Answer set_last_active_app(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                           const std::string& app_id);
Answer set_app_enabled(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                       const std::string& app_id, bool enabled);

}  // namespace shell_state
