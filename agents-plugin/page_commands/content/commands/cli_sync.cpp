// The Claude Code version sync's commands: `claude_cli_sync` starts a run
// unless one is under way, `claude_cli_status` answers the status published
// last, `local_claude_setup_status` whether the start-up triggered an install
// of Claude Code on this computer. All answer at once on the invoking thread.
#include <mutex>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/cli_sync/app_ops.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"

namespace commands {

namespace {

using gui::Answer;

void cs_claude_cli_sync(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  Answer::json(claude_cli::claude_cli_sync(*state) ? "true" : "false").deliver(invocation.resolver);
}

void cs_claude_cli_status(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  claude_cli::CliStatus copy;
  {
    std::lock_guard lock(state->claude_cli_status_mutex);
    copy = state->claude_cli_last_status;
  }
  std::string out;
  out.reserve(128);
  copy.to_json(out);
  Answer::json(std::move(out)).deliver(invocation.resolver);
}

void cs_local_claude_setup_status(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  bool triggered = false;
  {
    std::lock_guard lock(state->local_claude_mutex);
    triggered = state->local_claude_missing;
  }
  Answer::json(triggered ? R"("installTriggered")" : R"("alreadyInstalled")").deliver(invocation.resolver);
}

const gui::CommandRow kCliSyncRows[] = {
    {"claude_cli_status", gui::ArmKind::sync, &cs_claude_cli_status, nullptr},
    {"claude_cli_sync", gui::ArmKind::sync, &cs_claude_cli_sync, nullptr},
    {"local_claude_setup_status", gui::ArmKind::sync, &cs_local_claude_setup_status, nullptr},
};

}  // namespace

std::span<const gui::CommandRow> cli_sync_rows() { return kCliSyncRows; }

}  // namespace commands
