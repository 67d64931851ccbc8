#include "agents-plugin/engine_link/uninstall/cleanup.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "agents-plugin/engine_link/distro_removal/remove.hpp"
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"
#include "agents-plugin/engine_link/keeper/task.hpp"
#include "agents-plugin/workspace_store/distro_home/bring_home.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "kit/dirs.hpp"

namespace uninstall {
namespace {

std::string_view keeper_word(KeeperStep s) {
  return s == KeeperStep::removed ? "removed" : s == KeeperStep::absent ? "absent" : "failed";
}
std::string_view engine_word(EngineStep s) {
  return s == EngineStep::stopped ? "stopped" : s == EngineStep::notRunning ? "notRunning" : "failed";
}
std::string_view distro_word(DistroStep s) {
  return s == DistroStep::kept ? "kept" : s == DistroStep::removed ? "removed" : "failed";
}

// The first non-empty line of an error text, trimmed; "-" without one.
std::string first_error_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = engine::install::trim_unicode(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "-";
}

void log_step_error(std::string_view step, std::string_view err) {
  applog::warn("uninstall.cleanup_error", "step=" + std::string(step) + " err=" + first_error_line(err));
}

}  // namespace

bool CleanupReport::failed() const {
  return keeper == KeeperStep::failed || engine == EngineStep::failed || distro == DistroStep::failed;
}

std::string CleanupReport::line() const {
  return std::string("[vantory] ") + (failed() ? "WARN" : "INFO") + " uninstall.cleanup keeper=" +
         std::string(keeper_word(keeper)) + " distro=" + std::string(distro_word(distro));
}

std::string CleanupReport::line(std::uint64_t dur_ms) const { return line() + " dur_ms=" + std::to_string(dur_ms); }

Platform this_platform() {
  switch (distro::this_platform()) {
    case distro::Platform::Windows:
      return Platform::Windows;
    case distro::Platform::MacOs:
      return Platform::MacOs;
    case distro::Platform::Linux:
      break;
  }
  return Platform::Linux;
}

CleanupReport run_cleanup(CleanupOps& ops, Platform platform, bool remove_distro) {
  CleanupReport report;
  if (platform != Platform::Windows) return report;
  if (ops.keeper_present()) {
    if (auto removed = ops.remove_keeper(); removed) {
      report.keeper = KeeperStep::removed;
    } else {
      log_step_error("keeper", removed.error());
      report.keeper = KeeperStep::failed;
    }
  }
  if (!ops.distro_present()) {
    applog::info("uninstall.engine", "outcome=notRunning");
    report.engine = EngineStep::notRunning;
    report.distro = remove_distro ? DistroStep::removed : DistroStep::kept;
    return report;
  }
  if (auto stopped = ops.stop_engine(); stopped) {
    report.engine = *stopped ? EngineStep::stopped : EngineStep::notRunning;
  } else {
    log_step_error("engine", stopped.error());
    report.engine = EngineStep::failed;
  }
  if (remove_distro) {
    if (auto removed = ops.remove_distro(); removed) {
      report.distro = DistroStep::removed;
    } else {
      log_step_error("distro", removed.error());
      report.distro = DistroStep::failed;
    }
  }
  applog::info("uninstall.engine", "outcome=" + std::string(engine_word(report.engine)));
  return report;
}

CleanupArgs parse_cleanup_args(std::span<const std::string> argv) {
  CleanupArgs out;
  if (argv.empty()) return out;
  for (const std::string& arg : argv.subspan(1)) {
    if (arg == "--uninstall-cleanup") out.cleanup = true;
    if (arg == "--remove-distro") out.remove_distro = true;
  }
  if (!out.cleanup) out.remove_distro = false;
  return out;
}

SystemCleanup SystemCleanup::here(const std::optional<std::filesystem::path>& config_dir) {
  std::optional<std::filesystem::path> agents_json;
  if (config_dir) {
    if (auto dir = kit::app_private_dir_beside(*config_dir, "agents")) agents_json = *dir / "agents.json";
  }
  return SystemCleanup(std::nullopt, std::move(agents_json));
}

bool SystemCleanup::keeper_present() { return engine::install::task_keeper_present(); }

std::expected<void, std::string> SystemCleanup::remove_keeper() {
  keeper::task::SystemTaskRunner runner(false);
  keeper::task::KeeperContext context{keeper::build_is_dev(), corrald_client::engine_port_base(), runner,
                                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return keeper::task::remove_engine_task(context);
}

bool SystemCleanup::distro_present() {
  if (!distro_) return false;
  distro::RealWslRunner runner;
  const auto names = distro::installed(runner);
  return std::find(names.begin(), names.end(), *distro_) != names.end();
}

std::string SystemCleanup::stop_script(std::string_view engines_dir) {
  const std::string d = corrald_client::shell_quote(engines_dir);
  // One letter in brackets keeps pkill and pgrep from matching their own command lines.
  return "d=" + d +
         "\nstopped=0\n"
         "if pkill -f \"$d/keeper-hol[d].sh\"; then stopped=1; fi\n"
         "if pkill -f \"$d/bi[n]/\"; then stopped=1; fi\n"
         "i=0\n"
         "while [ $i -lt 10 ] && pgrep -f \"$d/bi[n]/\" >/dev/null; do sleep 0.5; i=$((i+1)); done\n"
         "pkill -9 -f \"$d/bi[n]/\" 2>/dev/null\n"
         "echo \"stopped=$stopped\"\n";
}

std::expected<bool, std::string> SystemCleanup::stop_engine() {
  if (!distro_) return false;
  const auto box = transport::Transport::wsl(*distro_);
  auto home = engine::install::read_distro_home(box);
  if (!home) return std::unexpected(std::move(home).error());
  const std::string dir = engine::install::distro_engines_dir(home->home, home->data_home, keeper::build_is_dev(),
                                                               corrald_client::engine_port_base());
  auto out = host::run_remote_shell_within(box, stop_script(dir), std::chrono::seconds(600));
  if (!out) return std::unexpected(std::move(out).error());
  bool stopped = false;
  std::size_t start = 0;
  while (start < out->size()) {
    std::size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    if (engine::install::trim_unicode(std::string_view(*out).substr(start, end - start)) == "stopped=1") stopped = true;
    start = end + 1;
  }
  for (const char* session : {"vy-eng-3044", "vy-eng-3045"}) {
    if (auto found = tmux::has_session(box, session); found && *found) {
      stopped = true;
      (void)tmux::kill_session(box, session);
    }
  }
  return stopped;
}

std::expected<void, std::string> SystemCleanup::remove_distro() {
  distro::RealWslRunner runner;
  distro::SystemRemovalKeeper keeper;
  return remove_distro_through(runner, distro::real_env(), keeper);
}

std::expected<void, std::string> SystemCleanup::remove_distro_through(distro::WslRunner& runner,
                                                                      const distro::DistroEnv& env,
                                                                      distro::RemovalKeeper& keeper) {
  if (!distro_) return std::unexpected(std::string("overrideRefused"));
  const auto hand_back = [&](std::string_view name) {
    distro_home::RunnerShell shell(runner, std::string(name));
    return distro_home::bring_home_if_resolved(agents_json_, shell);
  };
  auto removed = distro::remove_for(runner, env, *distro_, keeper, hand_back);
  if (!removed) return std::unexpected(distro::refusal_text(removed.error()));
  return {};
}

}  // namespace uninstall
