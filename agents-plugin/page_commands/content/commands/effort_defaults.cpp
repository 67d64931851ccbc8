// `effort_defaults_get`: the effort defaults the application holds, as the
// event "agents:effort-defaults-changed" carries them (the flat table
// model -> level; {} before the first cache load or fetch). Runs on the invoking thread.
#include <string>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/providers/claude/effort_defaults/payload.hpp"

namespace commands {

namespace {

void ed_effort_defaults_get(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  gui::Answer::json(effort_defaults::payload_json(state->effort_defaults.copy())).deliver(invocation.resolver);
}

const gui::CommandRow kEffortDefaultsRows[] = {
    {"effort_defaults_get", gui::ArmKind::sync, &ed_effort_defaults_get, nullptr},
};

}  // namespace

std::span<const gui::CommandRow> effort_defaults_rows() { return kEffortDefaultsRows; }

}  // namespace commands
