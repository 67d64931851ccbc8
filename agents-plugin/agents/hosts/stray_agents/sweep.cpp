#include "agents-plugin/agents/hosts/stray_agents/sweep.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/cutover/stamps.hpp"
#include "json/members.hpp"
#include "json/parse_value.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "kit/dirs.hpp"
#include "kit/posix_file.hpp"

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

// ---- The record of spared processes -----------------------------------------

using Runs = std::vector<fleet::MarkedRun>;

// One read-change-write of the record at a time within this program.
std::mutex& sw_record_mutex() {
  static std::mutex m;
  return m;
}

// The flock on "<record>.lock" that another instance of this HOME takes for
// its own read-change-write; none when it could not be had in time.
std::optional<workspace_lock::LockedFile> sw_lock_record(const std::filesystem::path& record) {
  auto held = workspace_lock::LockedFile::acquire(workspace_lock::lock_path_for(record));
  if (!held) {
    applog::warn("gui.stray_spared_lock_failed", "err=" + enginelog::value(held.error().text()));
    return std::nullopt;
  }
  return std::move(*held);
}

bool sw_has(const Runs& runs, const fleet::MarkedRun& run) {
  return std::find(runs.begin(), runs.end(), run) != runs.end();
}

bool sw_listed(const std::vector<std::string>& listed, const fleet::MarkedRun& run) {
  return run.agent && std::find(listed.begin(), listed.end(), *run.agent) != listed.end();
}

// The runs of `record` that still run (among `runs`) and whose agent is not
// listed again: from then on only a removal may end such an agent's process.
Runs sw_pruned(const Runs& record, const Runs& runs, const std::vector<std::string>& listed) {
  Runs kept;
  for (const fleet::MarkedRun& run : record) {
    if (sw_has(runs, run) && !sw_listed(listed, run)) kept.push_back(run);
  }
  return kept;
}

// The processes recorded; none when the record is there but cannot be read
// or decoded (then any marked process may be one it names).
std::optional<Runs> sw_read_record(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return Runs{};
    return std::nullopt;
  }
  const std::optional<json::Value> doc = json::parse_value(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* list = doc->as_object().if_contains("spared");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  Runs out;
  for (const json::Value& item : list->as_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto agent = json::string_member(item, "agent");
    const auto pid = json::count_member(item, "pid");
    const auto started = json::count_member(item, "started");
    if (!agent || agent->empty() || !pid || *pid == 0 || *pid > UINT32_MAX || !started) return std::nullopt;
    out.push_back({std::string(*agent), static_cast<std::uint32_t>(*pid), *started});
  }
  return out;
}

bool sw_write_record(const std::filesystem::path& path, const Runs& runs) {
  json::Array list;
  for (const fleet::MarkedRun& run : runs) {
    json::Object o;
    o["agent"] = run.agent.value_or("");
    o["pid"] = static_cast<std::uint64_t>(run.pid);
    o["started"] = run.started;
    list.emplace_back(std::move(o));
  }
  json::Object doc;
  doc["spared"] = std::move(list);
  std::filesystem::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  if (auto written = kit::replace_through(path, tmp, json::compact(doc) + "\n"); !written) {
    applog::warn("gui.stray_spared_write_failed", "err=" + enginelog::value(kit::describe(written.error())));
    return false;
  }
  return true;
}

void sw_said_spared(const fleet::MarkedRun& run, std::string_view reason) {
  applog::info("gui.stray_spared",
               fmt::format("agent={} pid={} reason={}", enginelog::value(run.agent.value_or("")), run.pid, reason));
}

// The strays the record spares, the record brought up to date under its
// locks: the processes of `runs` it names, and those a start could not
// record yet, whose agent is not listed again. A record that cannot be read
// spares every stray for this sweep only and is left as it is: written with
// them, it would spare a removed agent's process for good.
Runs sw_spared_strays(agents_plugin::AppState& state, const std::filesystem::path& path, const Runs& runs,
                      const std::vector<std::string>& listed, const Runs& strays) {
  const std::lock_guard held(sw_record_mutex());
  const auto locked = sw_lock_record(path);
  if (!locked) {
    // another instance may be adding to it this moment
    applog::info("gui.stray_sweep_skipped", "reason=sparedLocked");
    return strays;
  }
  const std::optional<Runs> record = sw_read_record(path);
  if (!record) {
    applog::info("gui.stray_sweep_skipped", "reason=sparedUnreadable");
    for (const fleet::MarkedRun& run : strays) sw_said_spared(run, "sparedUnreadable");
    return strays;
  }
  Runs kept = sw_pruned(*record, runs, listed);
  const std::lock_guard unrecorded(state.unrecorded_spares_mutex);
  for (const fleet::MarkedRun& run : sw_pruned(state.unrecorded_spares, runs, listed)) {
    if (!sw_has(kept, run)) kept.push_back(run);
  }
  if (kept == *record || sw_write_record(path, kept)) state.unrecorded_spares.clear();
  return kept;
}

// The hooks-settings path that marks this program's providers and the record
// of spared ones, both in the data directory.
struct SweepPaths {
  std::string settings;
  std::filesystem::path record;
};

std::optional<SweepPaths> sw_paths(agents_plugin::AppState& state) {
  const auto data = kit::data_dir_path(state.dirs());
  if (!data) return std::nullopt;
  // the whole path: another program's (another HOME's) processes carry its own
  return SweepPaths{(*data / std::string(claude_hooks::kSettingsName)).string(), *data / std::string(kSparedName)};
}

}  // namespace

std::size_t end_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env, std::stop_token stop) {
  const auto paths = sw_paths(state);
  if (!paths) return 0;
  const auto runs = fleet::scan_marked_runs(env.proc_root, paths->settings);
  if (!runs || runs->empty()) return 0;
  // Read after the scan: an agent added meanwhile is listed before its process starts.
  const Listed listed = sw_stored_agents(state, env, stop);
  if (!listed) {
    applog::info("gui.stray_sweep_skipped", fmt::format("reason={}", listed.error()));
    return 0;
  }
  const std::vector<fleet::MarkedRun> strays = fleet::runs_of_unlisted(*runs, *listed);
  // also when there are no strays: the record drops the agents listed again
  const Runs spared = sw_spared_strays(state, paths->record, *runs, *listed, strays);
  std::size_t ended = 0;
  for (const fleet::MarkedRun& run : strays) {
    if (stop.stop_requested()) break;
    if (sw_has(spared, run)) continue;
    if (!fleet::end_run(run, env.grace, env.proc_root)) continue;
    ++ended;
    applog::info("gui.stray_agent_ended", fmt::format("agent={} pid={}", enginelog::value(*run.agent), run.pid));
  }
  return ended;
}

void end_unlisted_agent_processes_later(agents_plugin::AppState& state) {
  try {
    state.own_thread([&state](std::stop_token stop) { (void)end_unlisted_agent_processes(state, {}, std::move(stop)); });
  } catch (const std::system_error& e) {
    applog::warn("gui.stray_sweep_skipped", "reason=threadSpawnFailed err=" + enginelog::value(e.what()));
  }
}

std::size_t spare_unlisted_agent_processes(agents_plugin::AppState& state, const SweepEnv& env) {
  const auto paths = sw_paths(state);
  if (!paths) return 0;
  const auto runs = fleet::scan_marked_runs(env.proc_root, paths->settings);
  if (!runs) {
    applog::warn("gui.stray_spared_write_failed", "err=scanFailed");
    return 0;
  }
  std::vector<std::string> listed;
  {
    auto ws = state.store().workspace.lock();
    sw_add(listed, *ws);
  }
  const Runs unlisted = fleet::runs_of_unlisted(*runs, listed);
  const std::lock_guard held(sw_record_mutex());
  const auto locked = sw_lock_record(paths->record);
  if (!locked) {
    // Written without the flock, the record would lose what another instance
    // adds to it meanwhile: the next sweep adds these, sparing them till then.
    const Runs before = sw_read_record(paths->record).value_or(Runs{});
    const std::lock_guard unrecorded(state.unrecorded_spares_mutex);
    std::size_t added = 0;
    for (const fleet::MarkedRun& run : unlisted) {
      if (sw_has(before, run) || sw_has(state.unrecorded_spares, run)) continue;
      state.unrecorded_spares.push_back(run);
      sw_said_spared(run, "recovered");
      ++added;
    }
    applog::info("gui.stray_spared_deferred", fmt::format("reason=sparedLocked runs={}", state.unrecorded_spares.size()));
    return added;
  }
  // an unreadable record named nothing that is not among `unlisted`: it is written anew
  const std::optional<Runs> read = sw_read_record(paths->record);
  const Runs before = read.value_or(Runs{});
  Runs record = sw_pruned(before, *runs, listed);
  std::size_t added = 0;
  for (const fleet::MarkedRun& run : unlisted) {
    if (sw_has(record, run)) continue;
    record.push_back(run);
    sw_said_spared(run, "recovered");
    ++added;
  }
  if (record != before || !read) sw_write_record(paths->record, record);
  return added;
}

}  // namespace stray_agents
