/*
 * Binds the shared refresh loop to this plug-in: two callbacks tell it where the data folder is
 * and how to announce a table, while the table itself stays in the state.
 */
#include "agents-plugin/startup/plugin/effort_loop.hpp"

#include <filesystem>
#include <optional>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/events.hpp"
#include "agents-plugin/providers/claude/effort_defaults/feed.hpp"
#include "agents-plugin/providers/claude/effort_defaults/payload.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {

void effort_defaults_refresh(api::App& app, AppState& state, std::stop_token stop) {
  effort_defaults::LoopConfig config;
  // A failed lookup becomes nullopt, so the loop learns only that there is no folder, not why.
  config.data_dir = [&state]() -> std::optional<std::filesystem::path> {
    auto dir = kit::data_dir(state.dirs());
    if (!dir) return std::nullopt;
    return std::move(*dir);
  };
  config.emit = [&app](const effort_defaults::Table& table) {
    return gui::emit_event(app, "agents:effort-defaults-changed", effort_defaults::payload_json(table));
  };
  // Blocks here; the callbacks hold references, so `app` and `state` must outlive the call.
  effort_defaults::run_refresh_loop(state.effort_defaults, config, std::move(stop));
}

}  // namespace agents_plugin
