/*
 * Prepares an agent's launch on a remote host over SSH: it takes a port slot, works out which
 * project files to carry, brings the host's base copy up to date and runs one batch script that
 * makes the agent's clone. With a cached plan, an origin and a foreseeable base, probe and batch
 * are folded into one remote call; otherwise probing, seeding and the batch run one after another.
 * Both ways fill the same probe, seeding result and batch output, which the rest of the launch
 * reads. Work on one project's base on one host is serialized by a guard held from before the
 * probe until the batch output has been read. The slot reservation stays revocable until the
 * launch has been committed to the store.
 */
#include "agents-plugin/agents/hosts/remote_launch/remote_launch.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/reattach.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_side.hpp"
#include "agents-plugin/clones/sides/remote_seed/origin_url.hpp"
#include "agents-plugin/clones/sides/remote_seed/plan_refresh.hpp"
#include "agents-plugin/clones/sides/remote_seed/readers.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace remote_seed {

// Runs plan_job on a second thread while probe_job runs on the calling one, so the wait is about
// the longer of the two, not their sum. Neither job may throw: an exception that leaves the
// planner thread, or unwinds past it before the join, ends the process.
Overlap overlap_plan_with(const std::function<agents::clone::SeedPlan()>& plan_job,
                          const std::function<std::expected<BaseProbe, std::string>()>& probe_job) {
  agents::clone::SeedPlan plan;
  unsigned __int128 ms = 0;
  std::thread planner([&] {
    const auto start = std::chrono::steady_clock::now();
    plan = plan_job();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ms = took.count() < 0 ? 0 : static_cast<unsigned __int128>(took.count());
  });
  std::expected<BaseProbe, std::string> probe = probe_job();
  // The planner thread alone writes plan and ms, and they are read only after this join, so they
  // need no lock.
  planner.join();
  return Overlap{std::move(plan), ms, std::move(probe)};
}

}  // namespace remote_seed

namespace remote_launch {

namespace {

using Clock = std::chrono::steady_clock;
using launch_prep::PreparedLaunch;

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// The style is fixed to Posix because these paths are for the remote host, whatever separator the
// local system uses.
std::string join(std::string_view root, std::initializer_list<std::string_view> parts) {
  return transport::remote_path_join(transport::PathStyle::Posix, root, parts);
}

// Asks the project folder first, then the sibling clones in their given order, and returns the
// first origin that is not blank. Siblings without a git directory are skipped before git is run
// on them.
std::optional<std::string> find_origin(const launch_prep::AttachMeta& meta) {
  const std::vector<std::string> args = {"remote", "get-url", "origin"};
  // Git ends its output with a newline, which must go before the origin is compared or normalized.
  // Output that is blank after trimming counts as no origin, so the search moves on.
  auto trimmed = [](std::optional<std::string> s) -> std::optional<std::string> {
    if (!s) return s;
    while (!s->empty() && (s->back() == '\n' || s->back() == '\r' || s->back() == ' ')) s->pop_back();
    if (s->empty()) return std::nullopt;
    return s;
  };
  if (auto o = trimmed(agents::clone::git_stdout(meta.project_path, args))) return o;
  for (const std::filesystem::path& sibling : meta.sibling_clone_paths) {
    if (!agents::clone::has_git_dir(sibling)) continue;
    if (auto o = trimmed(agents::clone::git_stdout(sibling, args))) return o;
  }
  return std::nullopt;
}

// Gives the form of the origin that is sent to the host. No origin, or one that
// normalize_origin_url yields nothing for, comes out as nullopt.
std::optional<std::string> host_form(const std::optional<std::string>& origin) {
  if (!origin) return std::nullopt;
  return remote_seed::normalize_origin_url(*origin);
}

std::vector<remote_seed::ConfigSource> config_sources(const agents::clone::SeedPlan& plan,
                                                      const std::filesystem::path& project) {
  std::vector<std::string> nested;
  for (const std::filesystem::path& repo : agents::clone::find_nested_repos(project)) {
    // Nested paths are made relative with forward slashes to be comparable with file.rel. The
    // project folder itself would come out as "." and is not kept as a nested repository.
    std::string rel = repo.lexically_relative(project).generic_string();
    for (char& c : rel)
      if (c == '\\') c = '/';
    if (!rel.empty() && rel != ".") nested.push_back(std::move(rel));
  }
  std::vector<remote_seed::ConfigSource> sources;
  for (const agents::clone::SeededFile& file : plan.files) {
    bool skip = false;
    for (const std::string& n : nested) skip = skip || kit::lies_within(file.rel, n);
    if (skip) continue;
    // The source is looked up afresh for each file, because emplace_back may move the vector's
    // elements and leave an older pointer dangling.
    remote_seed::ConfigSource* source = nullptr;
    for (remote_seed::ConfigSource& s : sources)
      if (s.root == file.source) source = &s;
    if (source == nullptr) source = &sources.emplace_back(remote_seed::ConfigSource{file.source, {}});
    source->rels.push_back(file.rel);
  }
  return sources;
}

// Adds the project to the host's seeded list and saves the store, all under the write lock. A
// project already listed returns without a save, and an unknown host changes nothing. Failures are
// only logged, so they don't stop the launch.
void record_seeded_project(agents_plugin::AppState& state, std::string_view host_id, std::string_view project_key) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) {
    applog::warn("record_seeded_project: workspace mutex poisoned", fmt::format("host_id={}", enginelog::value(host_id)));
    return;
  }
  for (workspace::Host& h : (*guard)->hosts) {
    if (h.id != host_id) continue;
    for (const std::string& p : h.seeded_projects)
      if (p == project_key) return;
    h.seeded_projects.emplace_back(project_key);
    if (auto saved = store::save(*guard); !saved)
      applog::warn("record_seeded_project: save failed",
                   fmt::format("host_id={}: {}", enginelog::value(host_id), saved.error().text()));
    return;
  }
}

// Copies the branch out under the mutex and leaves the entry in place. It is removed separately
// once the clone exists, so a launch that fails before that can find the branch again.
std::optional<std::string> reopened_branch_of(agents_plugin::AppState& state, std::string_view agent_id) {
  std::lock_guard lock(state.history_reopens.branches_mutex);
  auto it = state.history_reopens.branches.find(agent_id);
  if (it == state.history_reopens.branches.end()) return std::nullopt;
  return it->second;
}

// Returns a copy made while the workspace lock is held; an unknown host gives nullopt.
std::optional<std::string> claude_path_of(agents_plugin::AppState& state, std::string_view host_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Host& h : ws->hosts)
    if (h.id == host_id) return h.remote_claude_path;
  return std::nullopt;
}

}  // namespace

// Does nothing when the agent has no entry, so it may be called more than once.
void forget_reopened_branch(agents_plugin::AppState& state, std::string_view agent_id) {
  std::lock_guard lock(state.history_reopens.branches_mutex);
  if (auto it = state.history_reopens.branches.find(agent_id); it != state.history_reopens.branches.end())
    state.history_reopens.branches.erase(it);
}

// Blocks on local git reads and on SSH. An error return does not undo remote work: the base may
// already be seeded, the project recorded and the clone made, even though the launch was not
// committed.
std::expected<PreparedLaunch, std::string> prepare_remote_launch(agents_plugin::AppState& state,
                                                                 std::string_view agent_id,
                                                                 const launch_prep::AttachMeta& meta,
                                                                 const launch_prep::HostConnection& host,
                                                                 const launch_prep::RemoteLaunchAsks& asks) {
  const Clock::time_point started = Clock::now();
  const std::string agent = enginelog::value(agent_id);
  // Checked before a slot is reserved, so a host without a base root costs nothing.
  if (!host.remote_base_root) return std::unexpected(std::string(kNotProvisioned));
  const std::string& root = *host.remote_base_root;
  const std::string& key = meta.project_id;
  // With root /r, project p and agent a, the paths are /r/base/p for the base, /r/clones/p/a for
  // the clone and /r/clones/p/.spare for the spare.
  const std::string base = join(root, {"base", key});
  const std::string clone = join(root, {"clones", key, agent_id});
  const std::string clones_root = join(root, {"clones"});
  const std::string spare = join(root, {"clones", key, ".spare"});
  // A missing durable slot is what marks a first launch. It selects the batch kind, whether a
  // reopened branch applies, and whether the baseline listing or the conversation flag is read
  // back.
  const bool first_launch = !meta.has_durable_slot;

  // Port slot: the agent's, or a new reservation; a slot whose block would
  // start past 65535 is refused (the reservation is given back).
  auto reserved = launch_prep::reserve_launch_slot(state, meta, agent_id, true);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  launch_prep::SlotReservation reservation = std::move(*reserved);
  if (!launch_prep::port_slot_in_range(reservation.slot)) {
    applog::warn("launch.refused",
                 fmt::format("agent={} reason=portSlotOutOfRange slot={}", agent, reservation.slot));
    return std::unexpected(std::string("portSlotOutOfRange"));
  }
  const std::uint16_t port_base = launch_prep::port_base(reservation.slot);

  // The cached plan, when it still fits.
  std::optional<agents::clone::SeedPlan> plan;
  remote_seed::PlanInputs plan_inputs;  // what the plan's listings read, kept with it in the cache
  std::uint64_t plan_ms = 0;
  {
    const Clock::time_point lookup = Clock::now();
    if (const auto cached = seed_plans::fitting_cached_seed_plan(state, key, meta.project_path,
                                                                 meta.sibling_clone_paths, meta.clone_path)) {
      plan = cached->plan;
      plan_inputs = cached->inputs;
    }
    plan_ms = ms_since(lookup);
  }
  // Taken now because plan is filled in later on the uncached path, after which has_value() would
  // no longer tell the two cases apart.
  const bool cached_plan = plan.has_value();

  // The support files; left out when their paths cannot be text.
  std::optional<remote_seed::SupportFiles> support;
  if (kit::valid_utf8(root)) {
    remote_seed::SupportFiles files;
    files.tmux_conf_path = host::remote_tmux_conf_path(root);
    files.tmux_conf_text = pty::personal_keybindings_block(pty::default_tmux_conf());
    files.hook_path = host::remote_hook_script_path(root);
    files.hook_text = std::string(claude_hooks::script_text());
    files.settings_path = host::remote_settings_path(root);
    // The settings text embeds the hook path, so hook_path has to be set before this.
    files.settings_text = claude_hooks::hooks_settings_json(files.hook_path);
    files.session = workspace::session_name(meta.project_id, agent_id);
    support = std::move(files);
  }

  const transport::Transport box = transport::Transport::ssh(host.ssh_target, host.control_path);
  const remote_seed::SshCloneHost clone_host(box);

  // What the batch makes of the project folder, read here.
  std::vector<remote_seed::NestedSeed> nested;
  std::vector<remote_seed::ConfigSource> sources;
  // Dereferences plan, so it may be called only once a plan is there. Nested repositories whose
  // origin has no usable host form are left out.
  const auto read_project = [&] {
    nested.clear();
    for (const agents::clone::NestedRepo& repo : agents::clone::discover_nested_repos(meta.project_path)) {
      if (auto url = remote_seed::normalize_origin_url(repo.origin)) nested.push_back({repo.rel, *url});
    }
    sources = config_sources(*plan, meta.project_path);
  };

  // With the plan cached and an origin, the base is foreseen as its last
  // seeding left it, and the probe rides in front of the batch: one round
  // trip. A base that is not as foreseen answers as the probe alone would,
  // and the launch goes on the long way from that answer. The agent's tmux
  // session, when the launch takes it over, stops the batch there too.
  std::optional<remote_seed::ForeseenBase> seen;
  if (plan && host_form(plan->origin)) {
    read_project();
    seen = remote_seed::foresee_base(base, sources);
  }
  // The gate needs the folded script to carry it and the session name held in support. If either
  // is missing, a requested take-over runs right here, before the wait for the base guard, and its
  // failure ends the launch.
  const bool session_gate = seen && support && asks.take_over_session;
  if (asks.take_over_session && !session_gate) {
    if (auto taken = asks.take_over_session(); !taken) return std::unexpected(std::move(taken.error()));
  }

  // The guard is chosen by host and project, so launches of one project on one host take turns
  // with the shared base and spare. The pointer is declared before the lock so that the mutex
  // outlives it on every return.
  const std::shared_ptr<thread_gate::Guard> base_guard =
      thread_gate::remote_base_guard_for(state.gates, host.host_id, key);
  std::unique_lock base_lock(*base_guard);
  // Started after the lock is held, so the reported remote time leaves out waiting for another
  // launch.
  const Clock::time_point io_start = Clock::now();

  // The empty error is only a placeholder; probed tells whether a real answer has replaced it.
  std::expected<remote_seed::BaseProbe, std::string> probe = std::unexpected(std::string());
  bool probed = false;
  if (!plan) {
    // The origin is looked up ahead of the plan because the probe needs it and runs while the plan
    // is still being built.
    const std::optional<std::string> origin = find_origin(meta);
    auto overlap = remote_seed::overlap_plan_with(
        [&] {
          return agents::clone::seed_plan(meta.project_path, meta.sibling_clone_paths, meta.baseline_globs, true,
                                          remote_seed::stamping_plan_options(plan_inputs));
        },
        [&] { return remote_seed::probe_base(clone_host, base, spare, host_form(origin), meta.project_path, true); });
    plan = std::move(overlap.plan);
    plan_ms = static_cast<std::uint64_t>(overlap.plan_ms);
    probe = std::move(overlap.probe);
    probed = true;
    // Both as found: the probe got the host's form of the one found here.
    if (plan->origin != origin) {
      applog::warn("remote_launch_origin_diverged", fmt::format("agent={} outcome=reprobe", agent));
      // The first answer was about a different origin than the plan's, so it is replaced by a
      // second probe.
      probe = remote_seed::probe_base(clone_host, base, spare, host_form(plan->origin), meta.project_path, true);
    }
    read_project();
  } else if (!seen) {
    // Reached with a cached plan whose base could not be foreseen. If the plan has an origin,
    // read_project has already run once, which is why it clears nested before filling it.
    read_project();
  }
  // False only for a cached plan that carries no files.
  const bool probe_tracked = !cached_plan || !plan->files.empty();
  const std::optional<std::string> reopened = first_launch ? reopened_branch_of(state, agent_id) : std::nullopt;

  remote_seed::BatchInputs in;
  in.base = base;
  in.clone = clone;
  in.clones_root = clones_root;
  in.spare = spare;
  in.origin = host_form(plan->origin);
  in.nested = nested;
  in.deps_command = remote_seed::deps_install_command(meta.project_path);
  in.support = support;
  in.kind = first_launch ? remote_seed::LaunchKind::First : remote_seed::LaunchKind::Relaunch;
  in.reopened_branch = reopened;
  // The caller's extra read travels inside the batch and comes back as the "transcripts" section,
  // which is handed over at the end without another call.
  if (asks.transcripts_script) in.reads.emplace_back("transcripts", asks.transcripts_script(clone));

  // An empty ran means that the batch has not run yet, and seeded is a placeholder until then.
  // batch_from is where the batch's part of the output begins; it stays 0 when the batch runs by
  // itself.
  std::expected<remote_seed::BaseSeedResult, std::string> seeded = std::unexpected(std::string());
  std::optional<host::RemoteShellResult> ran;
  std::size_t batch_from = 0;
  Clock::time_point batch_start = Clock::now();
  if (seen) {
    in.carried = seen->seed.planned;
    in.manifest_text = seen->seed.manifest_text;
    in.manifest_stored = true;  // the batch runs only where the base holds it
    const std::optional<std::string> gate = session_gate ? std::optional<std::string>(support->session) : std::nullopt;
    auto folded = clone_host.run_status(
        remote_seed::read_at_once(remote_seed::folded_launch_script(in, seen->rels, probe_tracked, gate)));
    probed = true;
    const remote_seed::FoldRead fold = folded ? remote_seed::read_fold(folded->out) : remote_seed::FoldRead{};
    if (!folded) {
      // A failed call is kept as the probe's error and returned further down, after the plan has
      // been cached.
      probe = std::unexpected(std::move(folded.error()));
    } else if (fold.batch_start) {
      // Output ahead of batch_start belongs to the base refresh. With batch_start at 120, bytes 0
      // to 119 are read here and the batch parser starts at byte 120. This must come before folded
      // is moved into ran.
      seen->probe.freshen =
          remote_seed::read_freshen_outcome(std::string_view(folded->out).substr(0, *fold.batch_start), base);
      // Copied across before both halves of seen are moved out below.
      seen->seed.freshen = seen->probe.freshen;
      remote_seed::log_base_config(base, seen->probe, seen->seed);
      probe = std::move(seen->probe);
      seeded = std::move(seen->seed);
      ran = std::move(*folded);
      batch_from = *fold.batch_start;
    } else {
      // The long way: the take-over first, whether the gate stopped the
      // batch or the base was not as foreseen before the gate was reached.
      probe = remote_seed::read_origin_probe(*folded, base, seen->probe.started);
      // A probe that failed skips the take-over, so the running session is left alone when the
      // launch is about to end with an error. Without the gate, any requested take-over was
      // already done before the lock.
      if (probe && session_gate) {
        if (auto taken = asks.take_over_session(); !taken) return std::unexpected(std::move(taken.error()));
      }
    }
  }
  if (!probed)
    probe = remote_seed::probe_base(clone_host, base, spare, in.origin, meta.project_path, probe_tracked);
  // Stored before the probe's result is checked, so an unreachable host does not throw away a plan
  // that was just built.
  seed_plans::store_cached_seed_plan(state, key, meta.project_path, meta.sibling_clone_paths, *plan, plan_inputs);
  if (!probe) return std::unexpected(std::move(probe.error()));

  // Without a batch result the base still has to be seeded from the actual probe answer; the
  // folded run needed no such step.
  if (!ran) {
    seeded = remote_seed::seed_base_config(clone_host, base, *probe, sources);
    if (!seeded) return std::unexpected(std::move(seeded.error()));
  }
  // Recorded as soon as the base is seeded, even if the clone step turns out to have failed.
  record_seeded_project(state, host.host_id, key);

  if (!ran) {
    // These inputs now come from the real seeding instead of the foreseen one; the rest of the
    // batch inputs are the same on both ways.
    in.carried = seeded->planned;
    in.manifest_text = seeded->manifest_text;
    in.manifest_stored = false;
    batch_start = Clock::now();
    auto batch = clone_host.run_status(remote_seed::read_at_once(remote_seed::launch_batch_script(in)));
    // This catches a failure of the call as a whole. The exit codes of single steps are read from
    // the output below.
    if (!batch) return std::unexpected(std::move(batch.error()));
    ran = std::move(*batch);
  }

  const remote_seed::BatchOutput out = remote_seed::read_batch_output(std::string_view(ran->out).substr(batch_from));
  const std::string shown_clone = transport::log_path(std::filesystem::path(clone));
  // The clone is the one step the launch cannot do without, so a missing section counts as failure
  // just like a nonzero code. The other steps only produce warnings.
  auto clone_step = out.steps.find("clone");
  if (clone_step == out.steps.end()) {
    applog::error("remote_seed.batch clone sentinel missing (cp status unknown)",
                  fmt::format("clone={} stderr={}", shown_clone, ran->stderr_detail));
    return std::unexpected(std::string(kCloneFailed));
  }
  if (clone_step->second.rc != 0) {
    applog::error("remote_seed.batch clone cp failed",
                  fmt::format("clone={} rc={} stderr={}", shown_clone, clone_step->second.rc, ran->stderr_detail));
    return std::unexpected(std::string(kCloneFailed));
  }
  for (std::string_view step : {"gc", "install", "claim", "nested", "trust", "spare"})
    remote_seed::warn_best_effort_step(out, step, clone);
  // These steps are checked only when support files were sent with the batch.
  if (support)
    for (std::string_view step : {"conf", "hooks", "probe"}) remote_seed::warn_best_effort_step(out, step, clone);
  remote_seed::warn_best_effort_step(out, "manifest", clone);

  // Returns null for a step that did not report. The pointer refers into out, so it is valid only
  // as long as out is.
  auto section = [&](std::string_view name) -> const remote_seed::StepSection* {
    auto it = out.steps.find(name);
    return it == out.steps.end() ? nullptr : &it->second;
  };
  const std::optional<remote_seed::Claim> claim =
      section("claim") ? remote_seed::parse_claim(section("claim")->section) : std::nullopt;
  const std::string trust = section("trust") ? remote_seed::parse_trust(section("trust")->section) : "?";
  // Three states: true, false, or nullopt when the probe step is absent or its answer can't be
  // parsed. It is passed on unchanged as remote_flag.
  const std::optional<bool> alive =
      section("probe") ? remote_seed::parse_alive(section("probe")->section) : std::nullopt;

  // Set only on a relaunch, and only when the trimmed "conv" section is exactly "1". So "1\n"
  // gives true, while "0", blank text or a missing section leaves it false.
  bool continue_last = false;
  std::string label = "-";
  std::vector<std::string> listing;
  std::map<std::string, std::uint64_t, std::less<>> fingerprints;
  if (!first_launch) {
    remote_seed::warn_best_effort_step(out, "conv", clone);
    if (const remote_seed::StepSection* conv = section("conv")) {
      std::string_view text = conv->section;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      continue_last = text == "1";
    }
  } else {
    remote_seed::warn_best_effort_step(out, "baseline", clone);
    // The listing is separated by NUL bytes, since a file name may itself contain a newline.
    listing = remote_seed::clean_listing(remote_seed::split_nul(out.baseline));
    const remote_seed::StepSection* sidecar = section("sidecar");
    const remote_seed::StepSection* manifest = section("manifest");
    label = "inband";
    // The sidecar's hashes are used only when the clone was claimed from the spare and both the
    // sidecar and manifest steps succeeded. Otherwise fingerprints stays empty and every listed
    // file is hashed below.
    if (sidecar && sidecar->rc == 0 && claim == remote_seed::Claim::Spare && manifest && manifest->rc == 0) {
      const auto hashes = remote_seed::parse_hash_lines(sidecar->section);
      bool all = true;
      for (const std::string& rel : listing) {
        auto it = hashes.find(rel);
        if (it == hashes.end()) {
          // A partial match still keeps what it found. If a and b are listed and the sidecar knows
          // only a, then a keeps its hash, the label stays "inband" and b is hashed later. An
          // empty listing counts as fully covered.
          all = false;
          continue;
        }
        fingerprints[rel] = it->second;
      }
      if (all) label = "sidecar";
    }
  }
  // The tag is passed separately, so its 18 characters, trailing space included, are cut from the
  // front of the line. substr throws if the line is shorter than that, so batch_log_line has to
  // keep this prefix.
  applog::info("remote_seed.batch", remote_seed::batch_log_line(clone, remote_seed::claim_name(claim), trust, alive,
                                                                first_launch ? "baseline" : "conv", label,
                                                                ms_since(batch_start))
                                        .substr(std::string_view("remote_seed.batch ").size()));

  // Done only after the clone step succeeded; the earlier error returns keep the branch for
  // another attempt.
  if (reopened) forget_reopened_branch(state, agent_id);
  // What follows touches only this agent's clone and local state, so the next launch waiting for
  // the base can go ahead during the hashing.
  base_lock.unlock();

  // The seeding's own count plus one for the batch; hashing missing files below adds one more.
  std::uint32_t round_trips = seeded->round_trips + 1;
  if (first_launch) {
    const std::vector<std::string> missing = remote_seed::uncovered_relpaths(listing, fingerprints);
    if (!missing.empty()) {
      // Paths go through standard input, each ended by a NUL, so unusual names survive and a long
      // list does not run into command line limits.
      std::string input;
      for (const std::string& rel : missing) {
        input += rel;
        input += '\0';
      }
      round_trips += 1;
      auto hashed = clone_host.run_with_stdin(remote_seed::hash_files_command(clone), input);
      if (!hashed) {
        // The launch goes on after a failed hash; the files concerned are then absent from the
        // baseline.
        applog::warn("remote_seed.baseline hash failed:", hashed.error());
      } else {
        for (auto& [rel, fp] : remote_seed::parse_hash_lines(*hashed)) fingerprints[rel] = fp;
      }
    }
  }

  // A relaunch that already has both a slot and a clone path has nothing new to commit. One with a
  // slot but no clone path is committed without a baseline, because fingerprints are gathered only
  // on a first launch.
  if (!(meta.has_durable_slot && meta.clone_path)) {
    launch_prep::LaunchPrep prep;
    if (first_launch) {
      agents::clone::Fingerprints baseline;
      for (const auto& [rel, fp] : fingerprints) baseline.assign(rel, fp);
      prep.baseline_fingerprint = std::move(baseline);
    }
    prep.agent_id = std::string(agent_id);
    prep.project_id = meta.project_id;
    prep.working_dir = clone;
    prep.slot = reservation.slot;
    prep.clear_pending = true;
    if (auto committed = launch_prep::commit_launch_prep(state, prep); !committed)
      return std::unexpected(std::move(committed.error()));
  }
  // Must follow the commit: until here an error return still gives the slot back, and from here on
  // the agent keeps it.
  if (reservation.guard) gui::SlotRelease::disarm(std::move(*reservation.guard));
  reservation.guard.reset();
  const std::uint64_t io_ms = ms_since(io_start);
  {
    std::lock_guard lock(state.spawn_timelines.mutex);
    spawn_timeline::Timeline& t = state.spawn_timelines.entries[std::string(agent_id)];
    if (t.agent_id.empty()) t.agent_id = std::string(agent_id);
    t.remote = true;
    t.remote_io_ms = io_ms;
    t.plan = cached_plan ? "cached" : "inline";
    t.plan_ms = plan_ms;
  }

  // An error from here on leaves the slot and the clone committed.
  auto launch = host_links::remote_launch_spec(agent_id, meta, host.ssh_target, root, port_base,
                                             claude_path_of(state, host.host_id), continue_last);
  if (!launch) return std::unexpected(std::move(launch.error()));
  if (meta.claude_session_id)
    applog::info("remote_launch_resume", fmt::format("agent={} source=recorded first_launch={}", agent, first_launch));

  PreparedLaunch prepared;
  prepared.working_dir = clone;
  prepared.argv = std::move(launch->argv);
  prepared.remote = launch_prep::RemoteLaunch{host};
  prepared.slot = reservation.slot;
  prepared.port_base = port_base;
  prepared.uses_clone = true;
  prepared.remote_flag = alive;
  if (const remote_seed::StepSection* listed = section("transcripts")) prepared.transcripts_output = listed->section;
  applog::info("remote_launch_prepared",
               fmt::format("agent={} first_launch={} claim={} continue={} plan={} plan_ms={} remote_round_trips={} "
                           "remote_io_ms={} dur_ms={}",
                           agent, first_launch, remote_seed::claim_name(claim), continue_last,
                           cached_plan ? "cached" : "inline", plan_ms, round_trips, io_ms, ms_since(started)));
  return prepared;
}

std::expected<PreparedLaunch, std::string> RemoteLaunchService::prepare_remote_launch(
    agents_plugin::AppState& state, std::string_view agent_id, const launch_prep::AttachMeta& meta,
    const launch_prep::HostConnection& host, const launch_prep::RemoteLaunchAsks& asks) {
  // The namespace qualifier is needed: the bare name would find this member function first and
  // call itself without end.
  return remote_launch::prepare_remote_launch(state, agent_id, meta, host, asks);
}

}  // namespace remote_launch
