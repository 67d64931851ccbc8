// The disk-usage listing, answered on the invoking thread: the stored
// figures of every local agent with a clone of its own, at once, and one
// background walk per agent whose figures are missing or out of date (their
// results reach the page later through "disk:usage-updated").
//
// Figures are current for 900 seconds while the clone is the folder they were
// measured on (same path, same creation time). No directory is walked here:
// one status read per clone. The workspace's mutex and the store's are never
// held together; the store's is taken for short steps only, and an agent
// whose walk is under way is neither queued again nor waited for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/history_and_disk/disk/walk_runner.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace commands {

namespace {

constexpr std::uint64_t kFreshSecs = 900;

struct DuClone {
  std::string agent_id;
  std::string clone;  // as the record holds it; made a path only for a walk
};

// The agents without a host, not in place, with a clone path: projects and
// their agents in list order.
std::vector<DuClone> du_local_clones(agents_plugin::AppState& state) {
  std::vector<DuClone> out;
  auto ws = state.store().workspace.lock();
  for (const workspace::Project& project : ws->projects)
    for (const workspace::Agent& agent : project.agents)
      if (!agent.host_id && !agent.in_place && agent.clone_path) out.push_back({agent.id, *agent.clone_path});
  return out;
}

// Measured at most 900 s ago (a time ahead of now is stale), on this path,
// and the folder there is still the one measured.
bool du_fresh(const disk::DiskSnapshotStore::Stamp& row, const std::string& clone, std::int64_t now) {
  const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(row.computed_at);
  const bool same_path = kit::same_path_as_written(row.clone_path, clone);
  if (age > kFreshSecs || !same_path || !row.clone_id) return false;
  const std::optional<disk::CloneId> current = disk::clone_identity(clone);
  return current && *current == *row.clone_id;
}

// One detached thread walks the jobs; when it cannot start, the jobs go and
// their guards end the agents' flights.
void du_start_walks(const std::shared_ptr<agents_plugin::AppState>& state,
                    std::shared_ptr<disk::DiskSnapshotStore> store, std::vector<disk::DiskWalkJob> jobs) {
  const std::size_t count = jobs.size();
  try {
    std::thread([weak = std::weak_ptr(state), store = std::move(store), jobs = std::move(jobs)]() mutable {
      disk::DiskWalkEnv env;
      env.store = store.get();
      env.emit = [weak]() -> std::expected<void, std::string> {
        const auto live = weak.lock();
        if (!live) return std::unexpected(std::string("the application has ended"));
        return live->emit("disk:usage-updated", "null");
      };
      disk::run_disk_walks(std::move(jobs), env);
    }).detach();
  } catch (const std::system_error& e) {
    applog::warn("disk_usage.walk_thread_failed",
                 fmt::format("jobs={} err={}", count, enginelog::value(e.what())));
  }
}

std::string du_answer(const std::vector<disk::DiskSnapshotStore::Figures>& rows) {
  std::string out;
  out.reserve(128 + rows.size() * 128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_array();
  for (const disk::DiskSnapshotStore::Figures& row : rows) {
    w.begin_object();
    w.key("agentId");
    if (kit::valid_utf8(row.agent_id)) w.string(row.agent_id);
    else w.string(kit::lossy_utf8(row.agent_id));
    w.key("divergedBytes");
    w.u64(row.diverged_bytes);
    w.key("cacheBytes");
    w.u64(row.cache_bytes);
    w.key("computedAt");
    w.i64(row.computed_at);
    w.end_object();
  }
  w.end_array();
  return out;
}

void du_disk_usage_list(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "disk_usage_list";
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto store = app.state<disk::DiskSnapshotStore>();
  if (!store) return invocation.resolver.error(agents_plugin::state_not_managed(command));

  const std::int64_t now = disk::now_secs();
  const std::vector<DuClone> clones = du_local_clones(*state);
  std::set<std::string, std::less<>> keep;
  for (const DuClone& c : clones) keep.insert(c.agent_id);
  store->prune(keep);

  std::vector<disk::DiskWalkJob> jobs;
  for (const DuClone& c : clones) {
    const std::optional<disk::DiskSnapshotStore::Stamp> row = store->stamp(c.agent_id);
    if (row && du_fresh(*row, c.clone, now)) continue;
    std::optional<disk::DiskComputeGuard> guard = store->begin_compute(c.agent_id);
    if (!guard) continue;  // a walk is under way
    jobs.push_back(disk::DiskWalkJob{c.agent_id, c.clone, std::move(guard)});
  }
  if (!jobs.empty()) du_start_walks(state, store, std::move(jobs));
  invocation.resolver.json(du_answer(store->figures()));
}

const gui::CommandRow kDiskUsageRows[] = {
    {"disk_usage_list", gui::ArmKind::sync, &du_disk_usage_list, nullptr},
};

}  // namespace

std::span<const gui::CommandRow> disk_usage_rows() { return kDiskUsageRows; }

}  // namespace commands
