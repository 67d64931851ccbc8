#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/managed_base/managed_base.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"
#include "agents-plugin/clones/paths/clone_steps/beside.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/clones/copy/clone_seed_apply/seed_apply.hpp"
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace launch_prep {
namespace {

namespace fs = std::filesystem;
namespace clone = agents::clone;

constexpr std::string_view kPending = "pending";
constexpr std::string_view kNotBuilt = "notBuilt";
constexpr std::uint64_t kFirstPort = 3000;
constexpr std::uint64_t kPortsPerSlot = 100;
constexpr std::uint64_t kLastPort = 65535;

bool lp_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::int64_t lp_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Trusts `folder` for Claude Code; the failure's text ("notBuilt" without a
// trust service).
std::expected<void, std::string> lp_trust(agents_plugin::AppState& state, const fs::path& folder) {
  const std::shared_ptr<FolderTrust> trust = state.life_cycle.trust;
  if (!trust) return std::unexpected(std::string(kNotBuilt));
  return trust->trust_folder(folder);
}

// Whether the project folder's default branch lies behind its origin's, read
// from the origins of the folder and of the sibling clones that are git
// trees: none when the folder is no git tree.
std::optional<bool> lp_base_behind_origin(const fs::path& project, const std::vector<fs::path>& siblings) {
  if (!clone::has_git_dir(project)) return std::nullopt;
  std::future<std::optional<bool>> behind = clone::run_beside(clone::born_base_behind_origin, project);
  const std::vector<std::string> get_url = {"remote", "get-url", "origin"};
  const std::optional<std::string> project_origin = clone::git_stdout(project, get_url);
  std::vector<clone::FolderOrigin> folders;
  for (const fs::path& sibling : siblings) {
    if (!clone::has_git_dir(sibling)) continue;
    folders.push_back({sibling, clone::git_stdout(sibling, get_url)});
  }
  std::optional<std::string> wanted = project_origin;
  for (const clone::FolderOrigin& f : folders) {
    if (wanted) break;
    wanted = f.origin;
  }
  if (const std::optional<bool> born_behind = behind.get()) return *born_behind;
  return clone::origin_ref_available(project, project_origin, wanted, folders);
}

// Leftover warm-up folders of a former spare go on a thread of their own;
// where none can start, here.
void lp_discard_warming_in_background(const fs::path& clone_dir) {
  try {
    std::thread([clone_dir] { clone::discard_partial_warming(clone_dir, clone_dir); }).detach();
  } catch (const std::system_error&) {
    clone::discard_partial_warming(clone_dir, clone_dir);
  }
}

workspace::Agent* lp_find_agent(workspace::Workspace& ws, std::string_view agent_id) {
  for (workspace::Project& p : ws.projects)
    for (workspace::Agent& a : p.agents)
      if (a.id == agent_id) return &a;
  return nullptr;
}

// What the clone branch of a preparation produced for the record.
struct LpCloneOutcome {
  fs::path dir;
  std::optional<clone::Fingerprints> baseline;
  std::optional<bool> base_behind_origin;
  bool seed_without_local_source = false;
};

// Steps under the agent's clone guard: the clone built or completed, trusted,
// the managed base materialised on a first launch, the seed applied and its
// baseline captured; then the deferred folders' restore kicked.
std::expected<LpCloneOutcome, std::string> lp_prepare_clone(agents_plugin::AppState& state,
                                                            std::string_view agent_id, const AttachMeta& meta) {
  const std::string agent = enginelog::value(agent_id);
  LpCloneOutcome out;
  std::optional<clone::SeedPlan> plan;
  // A launch reads neither the plan's husk nor its git runs' other answers.
  clone::SeedPlanOptions plan_options;
  plan_options.husk = false;
  // The plan reads only the project folder and the siblings, so it is made
  // while an eager clone may still hold the clone guard; a managed base's
  // waits, since the eager clone may be checking the base out.
  if (!meta.has_durable_slot && !meta.managed_base && lp_exists(meta.project_path))
    plan = clone::seed_plan(meta.project_path, meta.sibling_clone_paths, meta.baseline_globs, false, plan_options);
  {
    const std::shared_ptr<std::mutex> clone_guard = thread_gate::clone_guard_for(state.gates, agent_id);
    std::unique_lock clone_lock(*clone_guard);

    if (meta.clone_path) {
      const bool from_spare = thread_gate::take_pending_spare_reset(state.gates.spare_attach, agent_id);
      if (thread_gate::take_pending_spare_reset(state.gates.pending_spare_reset, agent_id)) {
        // The refresh logs its own outcome; a discarded spare is rebuilt below.
        (void)clone::spare_config_refresh(meta.project_path, *meta.clone_path, clone::CloneMode::Launch,
                                          state.life_cycle.timings.create);
      } else if (from_spare) {
        lp_discard_warming_in_background(*meta.clone_path);
      }
    }

    const std::shared_ptr<std::mutex> base_guard = thread_gate::base_guard_for(state.gates, meta.project_id);

    if (meta.clone_path) {
      out.dir = *meta.clone_path;
    } else {
      auto dir = clone::agent_clone_dir(meta.project_name, meta.project_id, meta.agent_label, agent_id);
      if (!dir) {
        applog::error("resolve", "clone dir: " + enginelog::escaped(dir.error()));
        return std::unexpected(dir.error());
      }
      out.dir = std::move(*dir);
    }
    if (!lp_exists(out.dir) && !lp_exists(meta.project_path)) return std::unexpected("project directory missing");

    const bool first_launch = !lp_exists(out.dir);
    const auto start = std::chrono::steady_clock::now();

    if (!meta.has_durable_slot && !plan)
      plan = clone::seed_plan(meta.project_path, meta.sibling_clone_paths, meta.baseline_globs, false, plan_options);

    managed_base::seed_managed_base_if_needed(state, base_guard, meta.managed_base, first_launch, meta.project_path,
                                              meta.sibling_clone_paths);

    if (meta.managed_base && first_launch && plan)
      out.base_behind_origin = lp_base_behind_origin(meta.project_path, meta.sibling_clone_paths);
    if (plan) out.seed_without_local_source = plan->no_local_source;

    std::optional<thread_gate::ColdBuildGuard> cold;
    if (first_launch) cold.emplace(state.gates.cold_builds, meta.project_id);
    auto created =
        clone::create_clone(meta.project_path, out.dir, clone::CloneMode::Launch, state.life_cycle.timings.create);
    cold.reset();
    if (!created) {
      applog::error("ensure_clone:", enginelog::escaped(created.error().text()));
      return std::unexpected(created.error().message);
    }
    // Whether the clone needs its first fetch is read while the origins are
    // brought in step; the fetch itself waits for them (it may need the
    // origin the sync adds).
    const bool bootstrap = plan || first_launch;
    std::future<bool> knows_origin_branch;
    if (bootstrap) knows_origin_branch = clone::run_beside(clone::clone_knows_origin_branch, out.dir);
    // Read meanwhile, as they only read: with nothing to seed the baseline (the
    // tree as it stands), else what the clone tracks, which the seeding skips;
    // both read again should the first fetch reset the tree.
    std::future<clone::Fingerprints> early_baseline;
    std::future<std::optional<clone::TrackedPaths>> early_tracked;
    if (plan && plan->files.empty()) early_baseline = clone::run_beside(clone::capture_baseline, out.dir);
    if (plan && clone::seeds_from_project(plan->files)) early_tracked = clone::run_beside(clone::tracked_paths, out.dir);
    if (plan && plan->project_origin) {
      clone::sync_origin_remote(meta.project_path, out.dir, *plan->project_origin);
    } else {
      clone::sync_origin_remote(meta.project_path, out.dir);
    }
    bool bootstrapped = false;
    if (bootstrap && !knows_origin_branch.get()) {
      // Their listings read the tree the fetch may reset.
      if (early_baseline.valid()) early_baseline.wait();
      if (early_tracked.valid()) early_tracked.wait();
      clone::clone_bootstrap(out.dir, state.life_cycle.timings.create.git);
      bootstrapped = true;
    }

    if (auto trusted = lp_trust(state, out.dir); !trusted)
      applog::warn("claude_trust", "clone: " + enginelog::escaped(trusted.error()));
    if (auto projects = clone::projects_dir(); !projects) {
      applog::warn("claude_trust", "projects_root: " + enginelog::escaped(projects.error()));
    } else if (auto trusted = lp_trust(state, *projects); !trusted) {
      applog::warn("claude_trust:", enginelog::escaped(trusted.error()));
    }

    applog::info("clone_prepared", fmt::format("agent={} first_launch={} dur_ms={}", agent,
                                               first_launch ? "true" : "false", lp_ms_since(start)));

    if (plan) {
      if (early_tracked.valid() && !bootstrapped) {
        clone::seed_apply(plan->files, out.dir, early_tracked.get());
      } else {
        clone::seed_apply(plan->files, out.dir);
      }
      out.baseline = early_baseline.valid() && !bootstrapped ? early_baseline.get() : clone::capture_baseline(out.dir);
    }
  }

  static const std::vector<clone::SeededDir> kNoDirs;
  // The restore runs on its own; a restore that cannot start is retried by
  // the next launch.
  (void)managed_base::maybe_kick_deferred_restore(state, agent_id, meta.project_path, out.dir,
                                                  meta.sibling_clone_paths, plan ? plan->deferred : kNoDirs,
                                                  plan.has_value());
  return out;
}

}  // namespace

std::uint16_t port_base(std::uint32_t slot) {
  const std::uint64_t base = kFirstPort + kPortsPerSlot * static_cast<std::uint64_t>(slot);
  return static_cast<std::uint16_t>(std::min(base, kLastPort));
}

bool port_slot_in_range(std::uint32_t slot) {
  return kFirstPort + kPortsPerSlot * static_cast<std::uint64_t>(slot) <= kLastPort;
}

std::expected<SlotReservation, std::string> reserve_launch_slot(agents_plugin::AppState& state, const AttachMeta& meta,
                                                               std::string_view agent_id, bool mark_pending) {
  if (meta.has_durable_slot) return SlotReservation{meta.slot, std::nullopt};
  auto handle = store::Store::for_app(state, state.store());
  if (!handle) return std::unexpected(handle.error().text());

  std::expected<Reservation, std::string> got = std::unexpected(std::string(kNotBuilt));
  if (const std::shared_ptr<SlotReserver> reserver = state.life_cycle.slots) {
    got = reserver->reserve_session_slot(state, *handle, meta.project_id, agent_id, mark_pending);
  } else {
    // Without the reserver an agent keeps the slot it already holds.
    workspace::Workspace ws = handle->read_through();
    for (const workspace::Project& p : ws.projects) {
      if (p.id != meta.project_id) continue;
      for (const workspace::Agent& a : p.agents)
        if (a.id == agent_id && a.port_slot) got = Reservation{*a.port_slot, false};
    }
  }
  if (!got) {
    applog::warn("launch.refused", fmt::format("agent={} reason=slotReserve", enginelog::value(agent_id)));
    return std::unexpected(std::move(got.error()));
  }
  SlotReservation out{got->slot, std::nullopt};
  if (got->newly)
    out.guard.emplace(
        gui::SlotRelease::make(state.shared_from_this(), state, state.store(), state.slot_claims, meta.project_id,
                               agent_id, got->slot));
  return out;
}

std::expected<void, std::string> commit_launch_prep(agents_plugin::AppState& state, const LaunchPrep& prep) {
  auto handle = store::Store::for_app(state, state.store());
  if (!handle) return std::unexpected(handle.error().text());
  auto guard = handle->lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  // Changes are made on the held record and undone when the save fails, so
  // the in-memory workspace only ever holds what was saved.
  workspace::Workspace before = ws;

  if (prep.base_behind_origin) {
    for (workspace::Project& p : ws.projects) {
      if (p.id != prep.project_id) continue;
      p.base_behind_origin = *prep.base_behind_origin;
      p.seed_no_local_source = prep.seed_without_local_source;
    }
  }
  if (workspace::Agent* agent = lp_find_agent(ws, prep.agent_id)) {
    if (!agent->port_slot) {
      agent->port_slot = prep.slot;
    } else if (*agent->port_slot != prep.slot) {
      applog::warn("launch.slot_kept", fmt::format("agent={} kept={} launched={}", enginelog::value(prep.agent_id),
                                                   *agent->port_slot, prep.slot));
    }
    if (prep.clear_pending && agent->preparation == kPending) agent->preparation.reset();
    if (prep.in_place) {
      agent->in_place = true;
      agent->clone_path.reset();
    } else {
      agent->clone_path = prep.working_dir.string();
      if (prep.baseline_fingerprint) agent->baseline_fingerprint = *prep.baseline_fingerprint;
    }
  }
  if (auto saved = store::save(*guard); !saved) {
    ws = std::move(before);
    return std::unexpected(saved.error().text());
  }
  return {};
}

std::expected<PreparedLaunch, std::string> prepare_clone_and_port(agents_plugin::AppState& state,
                                                                  std::string_view agent_id, const AttachMeta& meta) {
  if (meta.host) {
    const std::shared_ptr<RemoteLaunchPrep> remote = state.life_cycle.remote;
    if (!remote) return std::unexpected(std::string(kNotBuilt));
    const HostConnection host = *meta.host;
    return remote->prepare_remote_launch(state, agent_id, meta, host, RemoteLaunchAsks{});
  }

  const bool in_place = !meta.clone_path && !clone::has_git_dir(meta.project_path);
  const bool record = !meta.clone_path || !meta.has_durable_slot;

  auto reserved = reserve_launch_slot(state, meta, agent_id, !in_place);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  // Declared before every guard below, so a newly reserved slot is given back
  // only after they are released.
  SlotReservation reservation = std::move(*reserved);
  if (!port_slot_in_range(reservation.slot)) {
    applog::warn("launch.refused",
                 fmt::format("agent={} reason=portSlotOutOfRange slot={}", enginelog::value(agent_id),
                             reservation.slot));
    return std::unexpected("portSlotOutOfRange");
  }

  PreparedLaunch out;
  out.slot = reservation.slot;
  out.port_base = port_base(reservation.slot);
  out.in_place = in_place;
  out.uses_clone = !in_place;

  LaunchPrep prep{.agent_id = std::string(agent_id),
                  .project_id = meta.project_id,
                  .slot = reservation.slot,
                  .in_place = in_place,
                  .clear_pending = true};
  if (in_place) {
    if (!lp_exists(meta.project_path)) return std::unexpected("project directory missing");
    if (auto trusted = lp_trust(state, meta.project_path); !trusted)
      applog::warn("claude_trust", "in-place: " + enginelog::escaped(trusted.error()));
    out.working_dir = meta.project_path;
  } else {
    auto prepared = lp_prepare_clone(state, agent_id, meta);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    out.working_dir = prepared->dir;
    prep.baseline_fingerprint = std::move(prepared->baseline);
    prep.base_behind_origin = prepared->base_behind_origin;
    prep.seed_without_local_source = prepared->seed_without_local_source;
  }
  prep.working_dir = out.working_dir;

  if (record) {
    if (auto recorded = commit_launch_prep(state, prep); !recorded) return std::unexpected(std::move(recorded.error()));
  }
  if (reservation.guard) gui::SlotRelease::disarm(std::move(*reservation.guard));
  reservation.guard.reset();

  std::optional<std::string> resume;
  bool continue_last = false;
  const char* home_env = std::getenv("HOME");
  const std::shared_ptr<SessionResume> sessions = state.life_cycle.resume;
  if (home_env != nullptr && *home_env != '\0' && sessions) {
    const fs::path home = home_env;
    if (meta.has_durable_slot) continue_last = sessions->has_continuable_transcript(home, out.working_dir);
    if (meta.claude_session_id && sessions->transcript_exists(home, *meta.claude_session_id, out.working_dir)) {
      resume = *meta.claude_session_id;
    } else if (auto adopted = sessions->adopt_session(home, agent_id, meta.created_at, out.working_dir)) {
      applog::info("spawn.session_adopted",
                   fmt::format("agent={} source=transcript", enginelog::value(agent_id)));
      resume = std::move(*adopted);
    }
  }

  std::optional<std::string> settings;
  {
    const std::shared_ptr<HooksInstaller> hooks = state.life_cycle.hooks;
    auto installed = hooks ? hooks->install_local()
                           : std::expected<fs::path, std::string>(std::unexpected(std::string(kNotBuilt)));
    if (installed) {
      settings = installed->string();
    } else {
      applog::warn("ensure_claude_hooks", "failed: " + enginelog::escaped(installed.error()));
    }
  }

  const harness::Harness& provider = harness::for_kind(meta.kind);
  harness::LaunchInput input{
      .agent_id = std::string(agent_id),
      .project_id = meta.project_id,
      .model = meta.model,
      .effort = meta.effort,
      .permission_mode = meta.permission_mode.value_or(std::string(provider.default_permission_mode())),
      .settings_file = std::move(settings),
      .resume_session_id = std::move(resume),
      .port_base = out.port_base,
      .isolated = out.uses_clone,
      .continue_last = continue_last,
      .stream = false,
  };
  out.argv = provider.launch(input).argv;
  return out;
}

std::expected<void, std::string> spawn_settle_for_gui_session(agents_plugin::AppState& state,
                                                              std::string_view agent_id,
                                                              const std::filesystem::path& working_dir,
                                                              std::uint32_t slot) {
  const std::shared_ptr<SettleStarter> settle = state.life_cycle.settle;
  if (!settle) return std::unexpected(std::string(kNotBuilt));
  SettleJob job;
  {
    auto ws = state.store().workspace.lock();
    const workspace::Project* found = nullptr;
    for (const workspace::Project& p : ws->projects) {
      for (const workspace::Agent& a : p.agents)
        if (a.id == agent_id) found = &p;
      if (found != nullptr) break;
    }
    if (found == nullptr) return std::unexpected("agent not found");
    job.project_id = found->id;
    job.project_folder = found->path;
    for (std::string& path : agent_creation::other_agent_clone_paths(found->agents, agent_id)) job.sibling_clone_paths.emplace_back(path);
    job.baseline_globs = found->baseline_globs;
  }

  LaunchPrep prep{.agent_id = std::string(agent_id),
                  .project_id = job.project_id,
                  .working_dir = working_dir,
                  .slot = slot,
                  .in_place = false,
                  .clear_pending = false};
  if (auto recorded = commit_launch_prep(state, prep); !recorded) return std::unexpected(std::move(recorded.error()));

  job.agent_id = std::string(agent_id);
  job.working_dir = working_dir;
  job.clone_guard = thread_gate::clone_guard_for(state.gates, agent_id);
  job.latch = state.settle_latches.register_latch(agent_id);
  return settle->spawn_settle(state, std::move(job));
}

}  // namespace launch_prep
