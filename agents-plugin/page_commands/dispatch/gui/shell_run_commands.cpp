// The agent's shell dock and the command runs in it, as the page drives them:
// `gui_open_shell`, `gui_prewarm_shell`, `gui_reattach_shell`,
// `gui_show_command` and `gui_run_command` (async: the body reads its
// arguments and waits, the tmux, ssh and store work runs on the blocking
// pool), and `gui_list_commands`, `gui_ack_command`, `gui_cancel_command`
// (sync: one short map operation under the registry's lock).
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/command_runs/app_services.hpp"
#include "agents-plugin/agents/hosts/shell_commands/shell_commands.hpp"
#include "agents-plugin/agents/hosts/shell_dock/app_dock.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/start.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

// The project, the agent[, the run] and the size the page asks a dock at.
struct DockArgs {
  std::string project;
  std::string agent;
  std::string run_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
constexpr auto kSrDock = arg_table(arg("projectId", &DockArgs::project), arg("agentId", &DockArgs::agent),
                                     arg("rows", &DockArgs::rows), arg("cols", &DockArgs::cols));
constexpr auto kSrShow =
    arg_table(arg("projectId", &DockArgs::project), arg("agentId", &DockArgs::agent),
              arg("runId", &DockArgs::run_id), arg("rows", &DockArgs::rows), arg("cols", &DockArgs::cols));

Answer session_key_answer(std::expected<std::string, std::string> key) {
  if (!key) return Answer::error(std::move(key.error()));
  return Answer::written(json_string_response(*key));
}

boost::asio::awaitable<void> gui_open_shell(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_open_shell";
  auto a = command_args(kCmd, inv, kSrDock);
  if (!a) co_return;
  auto job = [&app, a = std::move(*a)] {
    const auto state = job_state(app, kCmd);
    AppShellDock dock(state);
    return session_key_answer(open_shell_blocking(dock, *state, a.project, a.agent, a.rows, a.cols));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

boost::asio::awaitable<void> gui_prewarm_shell(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_prewarm_shell";
  auto texts = command_text_args(kCmd, inv, {"projectId", "agentId"});
  if (!texts) co_return;
  // Not awaited: what the prewarm finds reaches the log only. The job holds
  // the state itself, as it may outlive the invocation.
  if (auto state = app.state<agents_plugin::AppState>()) {
    auto job = [state = std::move(state), project = std::move((*texts)[0]), agent = std::move((*texts)[1])] {
      AppShellDock dock(state);
      prewarm_shell_blocking(dock, *state, project, agent);
    };
    (void)runtime::post_blocking(std::move(job));
  }
  inv.resolver.null();
}

boost::asio::awaitable<void> gui_reattach_shell(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_reattach_shell";
  auto a = command_args(kCmd, inv, kSrDock);
  if (!a) co_return;
  auto job = [&app, a = std::move(*a)] {
    const auto state = job_state(app, kCmd);
    return session_key_answer(reattach_shell_blocking(state, a.project, a.agent, a.rows, a.cols));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

boost::asio::awaitable<void> gui_show_command(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_show_command";
  auto a = command_args(kCmd, inv, kSrShow);
  if (!a) co_return;
  auto job = [&app, a = std::move(*a)] {
    const auto state = job_state(app, kCmd);
    const auto runs = app.state<agents_plugin::command_run::CommandRuns>();
    if (!runs) throw std::runtime_error(fmt::format("state not managed for field `runs` on command `{}`", kCmd));
    auto live = runs->live_target(a.agent, a.run_id);
    if (!live) return Answer::error(std::move(live.error()));
    if (auto selected = command_run::select(live->target, live->pane_id); !selected) {
      applog::warn("gui.command_failed", fmt::format("agent={} run={} err={}", a.agent, a.run_id, selected.error()));
      return Answer::error(std::move(selected.error()));
    }
    AppShellDock dock(state);
    return session_key_answer(open_shell_blocking(dock, *state, a.project, a.agent, a.rows, a.cols));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

struct SrRun {
  std::string project;
  std::string agent;
  std::string script;
  std::optional<std::vector<std::string>> steps;
  std::string shell;
  std::string anchor;
};
constexpr auto kSrRun = arg_table(arg("projectId", &SrRun::project), arg("agentId", &SrRun::agent),
                                    arg("script", &SrRun::script), arg("steps", &SrRun::steps),
                                    arg("shell", &SrRun::shell), arg("anchor", &SrRun::anchor));

boost::asio::awaitable<void> gui_run_command(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_run_command";
  auto a = command_args(kCmd, inv, kSrRun);
  if (!a) co_return;
  auto job = [&app, a = std::move(*a)] {
    const auto state = job_state(app, kCmd);
    auto runs = app.state<agents_plugin::command_run::CommandRuns>();
    if (!runs) throw std::runtime_error(fmt::format("state not managed for field `runs` on command `{}`", kCmd));
    auto services = std::make_shared<agents_plugin::command_run::AppRunServices>(
        state, std::move(runs), std::make_shared<AppShellDock>(state), nullptr);
    auto run =
        command_run::run_command_blocking(std::move(services), a.project, a.agent, a.script, a.steps, a.shell, a.anchor);
    if (!run) return Answer::error(std::move(run.error()));
    auto id = json_string_response(*run);
    if (!id) return Answer::error(std::move(id.error()));
    return Answer::json("{\"runId\":" + *id + "}");
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- the registry -----------------------------------------------------------------

void gui_list_commands(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_list_commands";
  auto agent = command_arg<std::string>(kCmd, inv, "agentId");
  if (!agent) return;
  const auto runs = command_runs_state(app, inv);
  if (!runs) return;
  const std::vector<command_run::RunRecord> records = runs->list(*agent);
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    records[i].to_json(out);
  }
  out += ']';
  inv.resolver.json(std::move(out));
}

void gui_ack_command(api::App& app, api::Invocation& inv) {
  auto ids = command_text_args("gui_ack_command", inv, {"agentId", "runId"});
  if (!ids) return;
  const auto runs = command_runs_state(app, inv);
  if (!runs) return;
  auto done = runs->ack((*ids)[0], (*ids)[1]);
  if (!done) return inv.resolver.error(std::move(done.error()));
  inv.resolver.null();
}

void gui_cancel_command(api::App& app, api::Invocation& inv) {
  auto ids = command_text_args("gui_cancel_command", inv, {"agentId", "runId"});
  if (!ids) return;
  const auto runs = command_runs_state(app, inv);
  if (!runs) return;
  auto done = runs->cancel((*ids)[0], (*ids)[1]);
  if (!done) return inv.resolver.error(std::move(done.error()));
  inv.resolver.null();
}

const CommandRow kShellDockRows[] = {
    {"gui_open_shell", ArmKind::async, nullptr, &gui_open_shell},
    {"gui_prewarm_shell", ArmKind::async, nullptr, &gui_prewarm_shell},
    {"gui_reattach_shell", ArmKind::async, nullptr, &gui_reattach_shell},
    {"gui_run_command", ArmKind::async, nullptr, &gui_run_command},
    {"gui_show_command", ArmKind::async, nullptr, &gui_show_command},
};

const CommandRow kCommandRunRows[] = {
    {"gui_ack_command", ArmKind::sync, &gui_ack_command, nullptr},
    {"gui_cancel_command", ArmKind::sync, &gui_cancel_command, nullptr},
    {"gui_list_commands", ArmKind::sync, &gui_list_commands, nullptr},
};

}  // namespace

std::span<const CommandRow> shell_dock_rows() { return kShellDockRows; }
std::span<const CommandRow> command_run_rows() { return kCommandRunRows; }

}  // namespace gui
