#include "agents-plugin/hosts_and_terminals/command_run/start.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/start_deadline.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/watcher.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"
#include "kit/uuid.hpp"
#include "names/names.hpp"

namespace command_run {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStepTrailer = "\n__vy_rc=$?; [ \"$__vy_rc\" -eq 0 ] || exit \"$__vy_rc\"\n";

constexpr std::string_view kPrepareScript =
    "umask 077\n"
    "d=$(mktemp -d \"${TMPDIR:-/tmp}/vy-run.XXXXXX\") || exit 1\n"
    "cat > \"$d/script\" || exit 1\n"
    ": > \"$d/out\" || exit 1\n"
    "printf '%s' \"$d\"\n";

// The pane's program: waits (22 s at most) for the go file, which appears
// only once the output pipe is attached, then runs the script and puts its
// status in place by rename. It outlives an interrupt (the script gets it
// with its default action), so a script that ignores one keeps its pane
// until the cancel kills it, and one that dies of it leaves its status.
constexpr std::string_view kLauncherScript =
    "d=$1; shift\n"
    "trap : INT\n"
    "i=0\n"
    "while [ ! -e \"$d/go\" ]; do\n"
    "  i=$((i+1))\n"
    "  [ \"$i\" -gt 440 ] && exit 125\n"
    "  sleep 0.05\n"
    "done\n"
    "\"$@\" \"$d/script\"\n"
    "echo $? > \"$d/exit.tmp\"\n"
    "mv \"$d/exit.tmp\" \"$d/exit\"\n";

// The pipe's reader: the first h bytes into o.0, then chunks of c bytes,
// keeping only the two newest (gone counts what was dropped), then the
// total into done once the pane's output has ended.
constexpr std::string_view kCaptureScript =
    "d=$1; h=$2; c=$3\n"
    "sz() { wc -c < \"$1\" 2>/dev/null | tr -d ' '; }\n"
    "if printf x | dd bs=1 count=1 iflag=fullblock >/dev/null 2>&1; then\n"
    "  dd bs=\"$h\" count=1 iflag=fullblock of=\"$d/o.0\" 2>/dev/null\n"
    "  s=$(sz \"$d/o.0\"); s=${s:-0}\n"
    "  total=$s; lim=$h; n=0; gone=0\n"
    "  while [ \"$s\" -ge \"$lim\" ]; do\n"
    "    n=$((n+1)); lim=$c\n"
    "    if [ \"$n\" -ge 3 ]; then\n"
    "      rm -f \"$d/o.$((n-2))\"; gone=$((gone+c)); echo \"$gone\" > \"$d/gone\"\n"
    "    fi\n"
    "    dd bs=\"$c\" count=1 iflag=fullblock of=\"$d/o.$n\" 2>/dev/null\n"
    "    s=$(sz \"$d/o.$n\"); s=${s:-0}\n"
    "    total=$((total+s))\n"
    "  done\n"
    "else\n"
    "  cat > \"$d/o.0\"\n"
    "  total=$(sz \"$d/o.0\")\n"
    "fi\n"
    "cat > /dev/null\n"
    "echo \"${total:-0}\" > \"$d/done.tmp\" && mv -f \"$d/done.tmp\" \"$d/done\"\n";

constexpr std::string_view kRemoteZsh =
    "if command -v zsh >/dev/null 2>&1; then exec zsh -l \"$0\"; else exec bash -l \"$0\"; fi";

std::size_t sr_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
  return n;
}

std::vector<std::string> sr_shell_line(std::string_view shell, bool remote) {
  if (shell == "zsh")
    return remote ? std::vector<std::string>{"sh", "-c", std::string(kRemoteZsh)} : std::vector<std::string>{"zsh"};
  return remote ? std::vector<std::string>{"bash", "-l"} : std::vector<std::string>{"bash"};
}

std::vector<std::pair<std::string, std::string>> sr_window_env(bool remote) {
  std::vector<std::pair<std::string, std::string>> env{{"PAGER", "cat"}, {"GIT_PAGER", "cat"}, {"GH_PAGER", "cat"}};
  if (!remote) {
    std::optional<std::string> path;
    {
      const std::lock_guard lock(vantory_names::env::environment_lock());
      if (const char* v = std::getenv("PATH")) path = v;
    }
    if (path && kit::valid_utf8(*path)) env.emplace_back("PATH", std::move(*path));
  }
  return env;
}

// Polls `take` every `poll` until it gives a handle, checking the budget
// with `step` between tries.
template <class Take>
std::expected<std::shared_ptr<void>, std::string> sr_poll(const StartBudget& budget, std::string_view step,
                                                          std::chrono::milliseconds poll, Take take) {
  while (true) {
    if (auto held = take()) return held;
    if (auto ok = start_deadline_check(budget.cancelled(), budget.deadline(), step); !ok)
      return std::unexpected(std::move(ok.error()));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(budget.deadline() - Clock::now());
    std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1), std::min(left, poll)));
  }
}

std::expected<void, std::string> sr_check(const StartBudget& budget, std::string_view step) {
  return start_deadline_check(budget.cancelled(), budget.deadline(), step);
}

}  // namespace

std::expected<BuiltScript, std::string> build_script(std::string_view script,
                                                     const std::optional<std::vector<std::string>>& steps) {
  BuiltScript built;
  if (steps) {
    for (const std::string& step : *steps) {
      if (kit::trim_white_space(step).empty()) continue;
      built.run += step;
      built.run += kStepTrailer;
      if (built.steps > 0) built.shown += '\n';
      built.shown += step;
      ++built.steps;
    }
  }
  if (built.steps > 0) return built;
  if (kit::trim_white_space(script).empty()) return std::unexpected(std::string("emptyScript"));
  built.run = std::string(script) + "\n";
  built.shown = std::string(script);
  return built;
}

bool acceptable_run_dir(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::expected<Started, std::string> start_in_tmux(RunServices& services, std::string_view project_id,
                                                  std::string_view agent_id, const std::string& script,
                                                  std::string_view shell, StartBudget& budget) {
  if (auto ok = sr_check(budget, "preflight"); !ok) return std::unexpected(std::move(ok.error()));
  auto snapshot = services.snapshot(project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  gui::ShellDock& dock = services.dock();
  auto shell_target = dock.resolve_target(**snapshot);
  if (!shell_target) return std::unexpected(std::move(shell_target.error()));
  if (shell_target->persist_slot) {
    if (auto slot = dock.persist_slot(project_id, agent_id, false); !slot)
      return std::unexpected(std::move(slot.error()));
  }
  if (auto ok = sr_check(budget, "resolve"); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> label;
  if (shell_target->host_id) label = services.host_label(*shell_target->host_id);

  const std::string session = services.shell_session_name(project_id, agent_id);
  {
    auto guard =
        sr_poll(budget, "spawn-guard", services.timing().gate_poll, [&] { return services.try_shell_guard(agent_id); });
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto probed = dock.probe_session(*shell_target, session, budget);
    if (!probed)
      return std::unexpected(probe_step_error(budget.cancelled(), budget.deadline(), std::move(probed.error())));
    if (*probed == gui::ShellProbe::unreachable) return std::unexpected(std::string("hostUnreachable"));
    if (*probed == gui::ShellProbe::absent) {
      if (auto built = dock.build_session(**snapshot, *shell_target, session, 24, 80, budget); !built)
        return std::unexpected(build_step_error(budget.cancelled(), budget.deadline(), std::move(built.error())));
    }
    if (auto ok = sr_check(budget, "session"); !ok) return std::unexpected(std::move(ok.error()));
  }

  const RunTarget target{std::string(tmux::kSocketName), shell_target->transport, shell_target->remote};
  auto prepared = run_start_step(shell_command(target.box, kPrepareScript), script, "prepare", budget);
  if (!prepared) {
    if (prepared.error() == "hostUnreachable" || prepared.error() == "runCancelled")
      return std::unexpected(std::move(prepared.error()));
    return std::unexpected(std::string("runStartFailed"));
  }
  const std::string run_dir(kit::trim_white_space(*prepared));
  if (!acceptable_run_dir(run_dir)) return std::unexpected(std::string("runStartFailed"));

  std::optional<std::string> pane;
  const auto undo = [&](std::string error) -> std::expected<Started, std::string> {
    if (pane) (void)kill_pane(target, *pane);
    remove_run_dir(target.box, run_dir);
    return std::unexpected(std::move(error));
  };

  std::vector<std::string> window{
      "-L",     target.socket, "new-window",      "-d", "-t", fmt::format("={}:", session), "-n",
      "vy-run", "-c",          shell_target->dir, "-P", "-F", "#{pane_id} #{window_id}"};
  for (const auto& [name, value] : sr_window_env(target.remote)) {
    window.emplace_back("-e");
    window.push_back(fmt::format("{}={}", name, value));
  }
  for (std::string_view part :
       {std::string_view("sh"), std::string_view("-c"), kLauncherScript, std::string_view("vy-run")})
    window.emplace_back(part);
  window.push_back(run_dir);
  for (auto& part : sr_shell_line(shell, target.remote)) window.push_back(std::move(part));
  auto made = run_start_step(target.box.tmux_command(window), std::nullopt, "new-window", budget);
  if (!made) return undo(std::move(made.error()));
  const std::string_view printed = kit::trim_white_space(*made);
  const std::string_view first = printed.substr(0, printed.find_first_of(" \t\r\n"));
  if (first.empty() || first.front() != '%') return undo("runStartFailed");
  pane = std::string(first);

  const std::string pipe = fmt::format("exec sh -c {} {} {} {} {}", transport::shell_quote(kCaptureScript), "vy-run",
                                       transport::shell_quote(run_dir), 15000, 65536);
  if (auto piped =
          run_start_step(tmux_call(target, {"pipe-pane", "-O", "-t", *pane, pipe}), std::nullopt, "pipe-pane", budget);
      !piped)
    return undo(std::move(piped.error()));
  if (auto go = run_start_step(shell_command(target.box, ": > \"$1/go\"", {run_dir}), std::nullopt, "go", budget); !go)
    return undo(std::move(go.error()));
  return Started{target, run_dir, *pane, std::move(label)};
}

std::expected<std::string, std::string> run_command_blocking(std::shared_ptr<RunServices> services,
                                                             std::string_view project_id, std::string_view agent_id,
                                                             std::string_view script,
                                                             const std::optional<std::vector<std::string>>& steps,
                                                             std::string_view shell, std::string_view anchor) {
  auto built = build_script(script, steps);
  if (!built) return std::unexpected(std::move(built.error()));
  const std::size_t chars = sr_chars(built->shown);
  auto run_id = kit::random_uuid_v4();
  if (!run_id) return std::unexpected(std::string("runStartFailed"));

  RunEntry entry;
  entry.record.run_id = *run_id;
  entry.record.anchor = std::string(anchor);
  entry.record.script = built->shown;
  entry.agent_id = std::string(agent_id);
  const auto cancel = entry.cancel;
  const RunRecord first = entry.record;
  services->runs().insert(std::move(entry));
  emit_run(services->events(), agent_id, first);
  StartBudget budget(cancel, Clock::now() + services->timing().start_budget);

  std::expected<Started, std::string> started = [&]() -> std::expected<Started, std::string> {
    auto admitted = services->admit(project_id, agent_id, budget);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    return start_in_tmux(*services, project_id, agent_id, built->run, shell, budget);
  }();

  if (!started) {
    services->runs().remove(*run_id);
    RunRecord failed = first;
    failed.state = RunState::start_failed;
    failed.note = started.error();
    emit_run(services->events(), agent_id, failed);
    applog::warn("gui.command_failed", fmt::format("agent={} run={} err={}", enginelog::value(agent_id), *run_id,
                                                   enginelog::value(started.error())));
    return std::unexpected(std::move(started.error()));
  }
  const auto copy = services->runs().update(*run_id, [&](RunEntry& e) {
    e.live = LiveTarget{started->target, started->pane_id};
    e.record.state = RunState::running;
  });
  if (copy) emit_run(services->events(), agent_id, *copy);
  applog::info("gui.command_started",
               fmt::format("agent={} run={} remote={} steps={} chars={}", enginelog::value(agent_id), *run_id,
                           started->target.remote ? "true" : "false", built->steps, chars));
  start_watcher(services, WatchedRun{started->target, started->run_dir, started->pane_id, std::string(agent_id),
                                     *run_id, started->host_label, cancel});
  return *run_id;
}

}  // namespace command_run
