// `harness_cli_sync`: starts a "setup" sync of every provider's program
// (Claude Code, Codex, Muse), each on a thread of its own, and answers null
// at once; a provider whose run is under way ignores it.
#include "agents-plugin/agents/launch/cli_sync/converge_ops.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"

namespace commands {

namespace {

void cc_harness_cli_sync(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  cli_converge::harness_cli_sync(*state);
  gui::Answer::json("null").deliver(invocation.resolver);
}

const gui::CommandRow kCliConvergeRows[] = {
    {"harness_cli_sync", gui::ArmKind::sync, &cc_harness_cli_sync, nullptr},
};

}  // namespace

std::span<const gui::CommandRow> cli_converge_rows() { return kCliConvergeRows; }

}  // namespace commands
