#include "agents-plugin/agents/stray_agents/sweep.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude_hooks/hooks.hpp"
#include "agents-plugin/workspace_store/store/engine_backend.hpp"
#include "agents-plugin/workspace_store/store/file_backend.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/migrate/stamps.hpp"
#include "kit/dirs.hpp"

namespace stray_agents {

namespace {

using Listed = std::expected<std::vector<std::string>, std::string_view>;

void sw_add(std::vector<std::string>& out, const workspace::Workspace& ws) {
  for (const auto& project : ws.projects) {
    for (const auto& agent : project.agents) out.push_back(agent.id);
  }
}

// The agents of one stored workspace file; nothing when it does not exist.
// A file stamped with its move into an engine's store lists that store's
// agents as they were then: passed over when the engine is the backend (it
// lists them now), an error when it is not (the agents added since are
// stored only there).
std::expected<void, std::string_view> sw_add_file(std::vector<std::string>& out, const std::filesystem::path& path,
                                                  bool engine_backend) {
  auto read = workspace_lock::read_text(path);
  if (std::holds_alternative<workspace_lock::ReadText::Missing>(read.outcome)) return {};
  const auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome);
  if (text == nullptr) return std::unexpected("fileUnreadable");
  if (store::cutover::read_stamp(text->text)) {
    if (engine_backend) return {};
    return std::unexpected("workspaceInEngine");
  }
  auto decoded = workspace_codec::decode(text->text);
  if (!decoded) return std::unexpected("fileUndecodable");
  sw_add(out, *decoded);
  return {};
}

// Every agent a stored workspace of this HOME lists: the engine's store and an
// agents.json another instance still writes when the engine is the backend;
// agents.json and its backup when the file is (the backup left at the move
// into the engine holds only what was there then). An error when the backend
// is still undecided, the workspace is read-only, or a store that is there
// cannot be read whole: then an agent it holds would look gone.
Listed sw_stored_agents(agents_plugin::AppState& state, const SweepEnv& env, const std::stop_token& stop) {
  store::AppState& facts = state.store();
  const auto by = std::chrono::steady_clock::now() + env.decision_wait;
  while (!store::wait_settled(facts.store, std::chrono::milliseconds(100), false)) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= by) return std::unexpected("storeUndecided");
  }
  if (facts.store.read_only_reason() || facts.newer_schema.load() != 0) return std::unexpected("readOnly");
  std::vector<std::string> out;
  const auto engine = facts.store.selected_engine();
  if (engine) {
    auto read = engine->plain_read();
    if (!read) return std::unexpected("storeUnreadable");
    sw_add(out, *read);
  }
  const std::filesystem::path file = state.workspace_file();
  if (file.empty()) return std::unexpected("fileUnknown");
  if (auto added = sw_add_file(out, file, engine != nullptr); !added) return std::unexpected(added.error());
  if (engine) return out;
  if (const auto backup = store::backup_path()) {
    if (auto added = sw_add_file(out, *backup, false); !added) return std::unexpected(added.error());
  }
  return out;
}

}  // namespace

std::size_t end_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env, std::stop_token stop) {
  const auto data = kit::data_dir_path(state.dirs());
  if (!data) return 0;
  // The whole path: another program's (another HOME's) processes carry its own.
  const std::string settings = (*data / std::string(claude_hooks::kSettingsName)).string();
  const auto runs = fleet::scan_marked_runs(env.proc_root, settings);
  if (!runs || runs->empty()) return 0;
  // Read after the scan: an agent added meanwhile is listed before its process starts.
  const Listed listed = sw_stored_agents(state, env, stop);
  if (!listed) {
    applog::info("gui.stray_sweep_skipped", fmt::format("reason={}", listed.error()));
    return 0;
  }
  const std::vector<fleet::MarkedRun> strays = fleet::runs_of_unlisted(*runs, *listed);
  std::size_t ended = 0;
  for (const fleet::MarkedRun& run : strays) {
    if (stop.stop_requested()) break;
    if (!fleet::end_run(run, env.grace, env.proc_root)) continue;
    ++ended;
    applog::info("gui.stray_agent_ended", fmt::format("agent={} pid={}", enginelog::value(*run.agent), run.pid));
  }
  return ended;
}

void end_unlisted_agent_processes_later(agents_plugin::AppState& state) {
  try {
    state.own_thread(std::jthread(
        [&state](std::stop_token stop) { (void)end_unlisted_agent_processes(state, {}, std::move(stop)); }));
  } catch (const std::system_error& e) {
    applog::warn("gui.stray_sweep_skipped", "reason=threadSpawnFailed err=" + enginelog::value(e.what()));
  }
}

}  // namespace stray_agents
