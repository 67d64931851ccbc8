#include "agents-plugin/agents/hosts/spares/remote_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/registries.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "agents-plugin/clones/sides/remote_seed/base.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"
#include "agents-plugin/clones/sides/remote_seed/origin_url.hpp"
#include "agents-plugin/clones/sides/remote_seed/plan_refresh.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace spares {

namespace {

using Clock = std::chrono::steady_clock;
using transport::shell_quote;

constexpr std::string_view kProjectNotFound = "project not found";
constexpr std::string_view kHostNotFound = "host not found for remote agent";
constexpr std::string_view kUnsafeProjectId = "project id is not a plain folder name";

std::string rp_join(std::string_view root, std::initializer_list<std::string_view> parts) {
  return transport::remote_path_join(transport::PathStyle::Posix, root, parts);
}

std::string rp_failure_reason(std::string_view error) {
  if (error == kProjectNotFound) return "projectGone";
  if (error == kHostNotFound) return "hostGone";
  if (error == "host is unreachable over SSH") return "unreachable";
  if (error == "remote base git clone failed") return "cloneFailed";
  if (error == "remote path is not valid UTF-8") return "pathNotUtf8";
  return "remoteError";
}

// What the pass reads of the workspace in one hold of its mutex.
struct RpFacts {
  transport::HostConn conn;
  agents::clone::SeedPlanRequest request;
};

std::expected<RpFacts, std::string> rp_facts(agents_plugin::AppState& state, std::string_view host_id,
                                             std::string_view project_id) {
  auto ws = state.store().workspace.lock();
  const auto host = std::ranges::find(ws->hosts, host_id, &workspace::Host::id);
  if (host == ws->hosts.end()) return std::unexpected(std::string(kHostNotFound));
  const auto project = std::ranges::find_if(
      ws->projects, [&](const workspace::Project& p) { return p.id == project_id && p.available; });
  if (project == ws->projects.end()) return std::unexpected(std::string(kProjectNotFound));
  RpFacts facts;
  facts.request.project_key = project->id;
  facts.request.project = project->path;
  for (const workspace::Agent& agent : project->agents)
    if (agent.clone_path) facts.request.siblings.emplace_back(*agent.clone_path);
  std::ranges::sort(facts.request.siblings);
  facts.request.baseline_globs = project->baseline_globs;
  auto conn = transport::host_conn(*host);
  if (!conn) return std::unexpected(std::move(conn.error()));
  facts.conn = std::move(*conn);
  return facts;
}

// The cached plan when it still fits, else a fresh one; none when the
// project folder is no git repository.
std::optional<agents::clone::SeedPlan> rp_plan(agents_plugin::AppState& state,
                                               const agents::clone::SeedPlanRequest& request) {
  if (const auto cached = seed_plans::fitting_cached_seed_plan(state, request.project_key, request.project,
                                                               request.siblings, std::nullopt))
    return cached->plan;
  return seed_plans::refresh_seed_plan_at(state, request);
}

bool rp_single_component(std::string_view name) {
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

// The nested repositories' relative paths, then the project's own worktrees
// inside it: neither is the base's to carry.
std::vector<std::string> rp_copy_exclusions(const std::filesystem::path& project,
                                            const std::vector<agents::clone::NestedRepo>& nested) {
  std::vector<std::string> out;
  for (const agents::clone::NestedRepo& repo : nested) out.push_back(repo.rel);
  for (const std::filesystem::path& worktree : agents::clone::inner_worktrees(project)) {
    std::string rel = worktree.generic_string();
    std::ranges::replace(rel, '\\', '/');
    if (!rel.empty() && rel != ".") out.push_back(std::move(rel));
  }
  return out;
}

// The plan's files grouped by the folder they come from, in plan order,
// without those the exclusions cover.
std::vector<remote_seed::ConfigSource> rp_sources(const agents::clone::SeedPlan& plan,
                                                  const std::vector<std::string>& excluded) {
  std::vector<host_links::SeedEntry> entries;
  entries.reserve(plan.files.size());
  for (const agents::clone::SeededFile& file : plan.files) entries.push_back({file.rel, file.source});
  std::vector<remote_seed::ConfigSource> sources;
  for (host_links::SeedGroup& group : host_links::filter_out_covered_paths(entries, excluded))
    sources.push_back(remote_seed::ConfigSource{std::move(group.source), std::move(group.rels)});
  return sources;
}

std::string rp_spare_status(std::string_view out) {
  constexpr std::string_view kMarker = "VANTORY_SPARE=";
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    while (!line.empty() && std::string_view(" \t\r").find(line.front()) != std::string_view::npos)
      line.remove_prefix(1);
    while (!line.empty() && std::string_view(" \t\r").find(line.back()) != std::string_view::npos)
      line.remove_suffix(1);
    if (line.starts_with(kMarker)) return std::string(line.substr(kMarker.size()));
  }
  return "unknown";
}

// The pass after its in-flight claim; the caller logs what it gives.
RemotePassReport rp_run(agents_plugin::AppState& state, std::string_view host_id, std::string_view project_id,
                        const RemotePassOptions& options) {
  RemotePassReport report;
  auto fail = [&](std::string error) {
    report.outcome = "failed";
    report.reason = rp_failure_reason(error);
    report.error = std::move(error);
    return report;
  };
  auto facts = rp_facts(state, host_id, project_id);
  if (!facts) return fail(std::move(facts.error()));
  if (!facts->conn.remote_base_root) {
    report.outcome = "skipped";
    report.reason = "unprovisioned";
    return report;
  }
  // The id names folders the check may delete: one plain folder name only.
  if (!rp_single_component(project_id)) return fail(std::string(kUnsafeProjectId));
  const std::filesystem::path& project = facts->request.project;

  std::optional<agents::clone::SeedPlan> plan = rp_plan(state, facts->request);
  if (!plan) return fail(std::string(kProjectNotFound));
  std::optional<std::string> origin;
  if (plan->origin) origin = remote_seed::normalize_origin_url(*plan->origin);
  std::vector<agents::clone::NestedRepo> nested;
  for (agents::clone::NestedRepo& repo : agents::clone::discover_nested_repos(project)) {
    if (auto url = remote_seed::normalize_origin_url(repo.origin)) {
      repo.origin = std::move(*url);
      nested.push_back(std::move(repo));
    }
  }
  const std::vector<remote_seed::ConfigSource> sources = rp_sources(*plan, rp_copy_exclusions(project, nested));

  const std::string& root = *facts->conn.remote_base_root;
  const std::string base = rp_join(root, {"base", project_id});
  const std::string spare = rp_join(root, {"clones", project_id, ".spare"});
  const transport::Transport box = transport::Transport::ssh(facts->conn.alias, facts->conn.control_path);
  const remote_seed::SshCloneHost clone_host(box);
  {
    const auto guard = thread_gate::remote_base_guard_for(state.gates, host_id, project_id);
    const std::lock_guard held(*guard);
    if (!remote_spare_still_wanted(state, host_id, project_id)) {
      report.outcome = "skipped";
      report.reason = "projectGone";
      return report;
    }
    bool any_files = false;
    for (const auto& source : sources) any_files = any_files || !source.rels.empty();
    auto probe = remote_seed::probe_base(clone_host, base, spare, origin, project, any_files);
    if (!probe) return fail(std::move(probe.error()));
    auto seeded = remote_seed::seed_base_config(clone_host, base, *probe, sources);
    if (!seeded) return fail(std::move(seeded.error()));
    auto checked = remote_seed::run_remote_script(box, spare_check_script(base, spare, seeded->manifest_text),
                                                  options.script_budget);
    if (!checked) return fail(std::move(checked.error()));
    report.spare_status = rp_spare_status(checked->out);
    report.outcome = report.spare_status == "present" && seeded->manifest_unchanged ? "stocked" : "refreshed";
  }

  std::vector<std::string> urls;
  if (origin) urls.push_back(*origin);
  for (const auto& repo : nested) urls.push_back(repo.origin);
  auto built = remote_seed::run_remote_script(box, spare_build_script(base, spare, urls), options.script_budget);
  if (!built) return fail(std::move(built.error()));
  report.build_output = std::move(built->out);
  return report;
}

std::uint64_t rp_ms_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string spare_check_script(std::string_view base, std::string_view spare, std::string_view manifest_text) {
  const std::string manifest = std::string(remote_seed::kManifestName);
  return "( " + remote_seed::manifest_write_script(base, manifest_text) + ") >/dev/null 2>&1 </dev/null\n" +
         "set -u\nBASE=" + shell_quote(base) + "\nSPARE=" + shell_quote(spare) + "\n" +
         "VANTORY_WANT=$( { sha256sum \"$BASE/.git/" + manifest + "\" 2>/dev/null || shasum -a 256 \"$BASE/.git/" +
         manifest + "\" 2>/dev/null; } | cut -c1-64 )\n"
         "if [ -d \"$SPARE/.git\" ]; then\n"
         "  VANTORY_HAVE=$(cat \"$SPARE/.git/vantory-seed-stamp\" 2>/dev/null || true)\n"
         "  if [ -e \"$SPARE/.git/vantory-baseline.tmp\" ]; then\n"
         "    echo VANTORY_SPARE=present\n"
         "  elif [ -n \"$VANTORY_WANT\" ] && [ \"$VANTORY_WANT\" != \"$VANTORY_HAVE\" ]; then\n"
         "    rm -rf \"$SPARE\"\n"
         "    echo VANTORY_SPARE=stale\n"
         "  else\n"
         "    echo VANTORY_SPARE=present\n"
         "  fi\n"
         "else\n"
         "  echo VANTORY_SPARE=absent\n"
         "fi\n";
}

std::string spare_build_script(std::string_view base, std::string_view spare, const std::vector<std::string>& urls) {
  const std::string parent = remote_seed::remote_parent(spare);
  return remote_seed::git_ssh_prelude(base, urls) + "mkdir -p " + shell_quote(parent) + " 2>/dev/null || true\n" +
         remote_seed::wrap_step("gc", remote_seed::stale_staging_sweep_script(parent), false) +
         remote_seed::wrap_step("spare", remote_seed::spare_build_step(base, spare), false);
}

bool remote_spare_still_wanted(agents_plugin::AppState& state, std::string_view host_id, std::string_view project_id) {
  auto ws = state.store().workspace.lock();
  const bool project = std::ranges::any_of(
      ws->projects, [&](const workspace::Project& p) { return p.id == project_id && p.available; });
  if (!project) return false;
  return std::ranges::any_of(ws->hosts, [&](const workspace::Host& h) {
    return h.id == host_id && std::ranges::find(h.seeded_projects, project_id) != h.seeded_projects.end();
  });
}

bool spare_generation_recorded(const thread_gate::ColdBuildCounts& counts, std::string_view project_id) {
  return thread_gate::spare_generation_of(counts, project_id) != 0;
}

RemotePassReport remote_spare_pass(agents_plugin::AppState& state, std::string_view host_id,
                                   std::string_view project_id, const RemotePassOptions& options) {
  const std::string fields =
      fmt::format("host_id={} project={}", enginelog::value(host_id), enginelog::value(project_id));
  const std::string key = fmt::format("{}:{}", host_id, project_id);
  if (!host_links::host_spare_refresh_claim(state.host_links.spare_passes, key)) {
    applog::info("remote_spare.refresh", fields + " outcome=skipped reason=inFlight dur_ms=0");
    return RemotePassReport{.outcome = "skipped", .reason = "inFlight"};
  }
  const Clock::time_point started = Clock::now();
  RemotePassReport report = rp_run(state, host_id, project_id, options);
  {
    const std::lock_guard lock(state.host_links.spare_passes.mutex);
    state.host_links.spare_passes.ids.erase(key);
  }
  const std::uint64_t ms = rp_ms_since(started);
  if (report.outcome == "failed") {
    applog::warn("remote_spare.refresh",
                 fmt::format("{} outcome=failed reason={} dur_ms={}", fields, report.reason, ms));
  } else if (report.outcome == "skipped") {
    applog::info("remote_spare.refresh",
                 fmt::format("{} outcome=skipped reason={} dur_ms={}", fields, report.reason, ms));
  } else {
    applog::info("remote_spare.refresh", fmt::format("{} outcome={} dur_ms={}", fields, report.outcome, ms));
  }
  return report;
}

}  // namespace spares
