#include "agents-plugin/agents/stray_agents/sweep.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude_hooks/hooks.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/fleet/scans.hpp"
#include "kit/dirs.hpp"

namespace stray_agents {

namespace {

std::vector<std::string> sw_listed_agents(agents_plugin::AppState& state) {
  std::vector<std::string> out;
  auto ws = state.store().workspace.lock();
  for (const auto& project : ws->projects) {
    for (const auto& agent : project.agents) out.push_back(agent.id);
  }
  return out;
}

}  // namespace

std::size_t end_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env) {
  const auto data = kit::data_dir_path(state.dirs());
  if (!data) return 0;
  // The whole path: another program's (another HOME's) processes carry its own.
  const std::string mark = (*data / std::string(claude_hooks::kSettingsName)).string();
  const auto runs = fleet::scan_marked_runs(env.proc_root, mark);
  if (!runs || runs->empty()) return 0;
  // Read after the scan: an agent added meanwhile is listed before its process starts.
  const std::vector<fleet::MarkedRun> strays = fleet::runs_of_unlisted(*runs, sw_listed_agents(state));
  std::size_t ended = 0;
  for (const fleet::MarkedRun& run : strays) {
    if (!fleet::end_run(run, env.grace, env.proc_root)) continue;
    ++ended;
    applog::info("gui.stray_agent_ended", fmt::format("agent={} pid={}", enginelog::value(*run.agent), run.pid));
  }
  return ended;
}

}  // namespace stray_agents
