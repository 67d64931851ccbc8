/*
 * Sweeps a two-level tree of project folders and their entries, then runs the remaining start-up
 * passes in turn. Each entry is judged first by gc's verdict on its name, then by its spare key,
 * then by the clone names in use. The snapshot in SweepInputs answers the last two, and a callback
 * that reads the current state is asked before a spare goes. The leftover clone folders pass
 * through a second scan with the state and are stored under its mutex before the event is sent.
 */
#include "agents-plugin/startup/maintenance/maintenance.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/history_and_disk/disk/walks.hpp"
#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace maintenance {
namespace fs = std::filesystem;
namespace {

std::string mt_path(const fs::path& path) { return enginelog::value(path.string()); }

// The key of a spare name: ".spare-" and one or more ASCII letters or digits.
std::optional<std::string_view> mt_spare_key(std::string_view name) {
  // The whole rest of the name must be a key: ".spare-keep" gives "keep", while ".spare-" and
  // ".spare-bad_key" give none, so the sweep does not treat them as spares.
  if (!name.starts_with(agents::clone::kSparePrefix)) return std::nullopt;
  const std::string_view key = name.substr(agents::clone::kSparePrefix.size());
  if (key.empty()) return std::nullopt;
  for (const char c : key) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  return key;
}

std::vector<fs::path> mt_list(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  // The listing is complete before the callers delete anything, as it is unspecified whether an
  // open iterator notices entries removed meanwhile. An error part way ends the loop with ec set
  // and a partial list, so callers look at ec first.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

// The spare's build caches whose counterpart is gone from the project folder.
void mt_prune_spare(const fs::path& root, const fs::path& spare, std::string_view key, const SweepInputs& in,
                    std::uint64_t& deleted) {
  const auto source = in.spare_sources.find(key);
  if (source == in.spare_sources.end()) return;
  std::vector<fs::path> caches;
  disk::find_cache_dirs(spare, caches);
  for (const fs::path& cache : caches) {
    // Example: the cache .spare-keep/app/.next becomes app/.next and is kept when the project's
    // folder has that path too, even as a dangling link.
    const fs::path rel = cache.lexically_relative(spare);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(source->second / rel, ec))) continue;
    applog::info("gc_spare_prune", fmt::format("dst={} rel={} reason=source-gone", mt_path(spare), mt_path(rel)));
    if (gc::delete_in_scope(root, cache)) ++deleted;
  }
}

}  // namespace

SweepInputs sweep_inputs(const agents_plugin::MaintenanceInputs& in) {
  SweepInputs out;
  for (const auto& id : in.project_ids) out.spare_keys.insert(id);
  // A project id that is in spare_keys but missing here keeps its spare, and the spare's caches
  // are then not pruned.
  for (const auto& [id, path] : in.project_paths) out.spare_sources.emplace(id, path);
  for (const auto& name : in.clone_names_in_use) out.live_clone_names.insert(name);
  return out;
}

SweepOutcome sweep_clone_tree(const fs::path& root, const SweepInputs& in,
                              const std::function<bool(std::string_view key)>& project_exists_now) {
  SweepOutcome out;
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const auto projects = mt_list(root, ec);
  if (ec) return out;
  out.listed = true;
  // Only an entry with a spare key raises the question; stale scratch goes straight to the
  // deletion, and so does a spare when the callback is empty. The count rises just for removals
  // that delete_in_scope confirms.
  const auto remove_candidate = [&](const fs::path& entry, std::optional<std::string_view> key) {
    // A spare of a project that exists now stays, even one added after the snapshot.
    if (key && project_exists_now && project_exists_now(*key)) {
      applog::warn("spare_suppressed_live", "path=" + mt_path(entry));
      return;
    }
    if (gc::delete_in_scope(root, entry)) ++out.deleted;
  };
  for (const fs::path& project : projects) {
    // symlink_status does not follow links, so a linked project folder is passed over like a plain
    // file.
    if (!fs::is_directory(fs::symlink_status(project, ec))) continue;
    const auto entries = mt_list(project, ec);
    if (ec) {
      applog::warn("gc", fmt::format("segment read failed path={} err={}", mt_path(project), enginelog::value(ec.message())));
      continue;
    }
    for (const fs::path& entry : entries) {
      const std::string name = entry.filename().string();
      if (!kit::valid_utf8(name)) continue;
      const auto status = fs::symlink_status(entry, ec);
      if (ec) {
        applog::warn("gc", "entry stat failed path=" + mt_path(entry));
        continue;
      }
      // This has to come before the verdict: a link named like stale trash would otherwise be
      // handed to the deletion.
      if (fs::is_symlink(status)) continue;
      const bool is_dir = fs::is_directory(status);
      const auto key = mt_spare_key(name);
      switch (gc::leftover_verdict(name)) {
        case gc::LeftoverVerdict::Remove:
          remove_candidate(entry, key);
          break;
        case gc::LeftoverVerdict::Keep:
          if (!is_dir) break;
          // The entry itself stays, but scratch inside it may still be stale: a staging folder of
          // a live process can hold one left by a dead process.
          gc::sweep_leftovers(entry, root, out.deleted);
          if (key) mt_prune_spare(root, entry, *key, in, out.deleted);
          break;
        case gc::LeftoverVerdict::NotLeftover:
          if (!is_dir) break;
          if (key) {
            if (in.spare_keys.contains(*key)) {
              gc::sweep_leftovers(entry, root, out.deleted);
              mt_prune_spare(root, entry, *key, in, out.deleted);
            } else {
              remove_candidate(entry, key);
            }
          } else if (in.live_clone_names.contains(name)) {
            gc::sweep_leftovers(entry, root, out.deleted);
          } else {
            // Nothing is deleted here: a clone made after the snapshot is also unknown to
            // live_clone_names and reaches this branch.
            applog::warn("orphan_clone", "path=" + mt_path(entry));
            out.orphans.push_back(entry.string());
          }
          break;
      }
    }
    (void)agents::clone::remove_clone_parent_if_empty(project);  // a folder with more in it stays
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  applog::info("gc_sweep", fmt::format("root={} deleted={} orphans={} dur_ms={}", mt_path(root), out.deleted,
                                       out.orphans.size(), ms.count()));
  return out;
}

void run_startup_maintenance(agents_plugin::AppState& state, const agents_plugin::MaintenanceInputs& inputs,
                             const fs::path& root, const Passes& passes) {
  // The ids are read anew at each call, so a project added while the sweep runs already counts.
  const auto exists_now = [&state](std::string_view key) { return command_adapters::project_ids(state).contains(key); };
  SweepOutcome swept = sweep_clone_tree(root, sweep_inputs(inputs), exists_now);

  host_links::AppLiveClones live;
  auto orphans = seed_plans::scan_orphan_clones_suppressing_live(state, live, swept.orphans);
  {
    std::lock_guard lock(state.orphan_clones_mutex);
    state.orphan_clones = std::move(orphans);
  }
  // The event follows the new list, so a listener that reads the list on receiving it does not get
  // the old one.
  if (const auto& events = state.events()) (void)events->emit("gc:sweep-complete", std::nullopt);

  if (passes.evict) passes.evict(state);

  if (const auto spares = state.life_cycle.spares) {
    for (const auto& project : inputs.available) {
      std::optional<fs::path> spare_dir;
      if (auto dir = agents::clone::spare_clone_dir(project.name, project.id)) spare_dir = std::move(*dir);
      spares->maybe_build_spare_at(project.managed_base, project.id, project.path, spare_dir);
    }
  }

  std::vector<seed_plans::SeedPlanRequest> plans;
  {
    auto ws = state.store().workspace.lock();
    plans = seed_plans::seed_plan_requests(*ws, std::nullopt);
  }
  // The workspace lock has ended with the block above, and a failed refresh does not stop the ones
  // after it.
  for (const auto& request : plans) (void)seed_plans::refresh_seed_plan_at(state, request);
}

}  // namespace maintenance
