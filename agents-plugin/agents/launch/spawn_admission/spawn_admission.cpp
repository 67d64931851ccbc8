/*
 * Decides whether an agent may be launched and, if so, calls the launch seam. gui_spawn_blocking
 * first checks the workspace, the agent's shape, the harness program and its login, seeds the Muse
 * profile where needed, and for a remote agent checks the program on its host. guarded_spawn then
 * takes the lifecycle lock, the in-flight mark and the spawn guard, in that order, and checks the
 * shape again on a new snapshot, because the agent may have changed since the first one. Refusals
 * travel back as short codes on the error side of the result.
 */
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

// Values are unique in both columns, so the table can be searched either way: "readOnly" gives
// ":read-only", which gives "readOnly" again. The lookups return views of these literals, which
// stay valid for the whole run.
struct SaPosture {
  std::string_view posture;
  std::string_view profile;
};
constexpr std::array<SaPosture, 4> kSaPostures{{
    {"auto", ":auto-review"},
    {"askMe", ":ask-me"},
    {"readOnly", ":read-only"},
    {"unrestricted", ":unrestricted"},
}};

// Hands the code back unchanged, so a caller can log and refuse in one expression.
std::string sa_refuse(std::string_view agent_id, std::string code) {
  applog::info("gui.spawn_refused", fmt::format("agent={} reason={}", enginelog::value(agent_id),
                                                enginelog::value(code)));
  return code;
}

// Records that the Muse settings could not be judged; the callers then let the spawn go on.
void sa_unjudged(std::string_view agent_id) {
  applog::warn("gui.muse_box_settings_unread",
               fmt::format("agent={} action=spawn_unjudged", enginelog::value(agent_id)));
}

// Admission steps 5 to 8 on one snapshot; `ready` is asked only for a
// remote agent that is not bare.
std::optional<std::string> sa_shape_refusal(const AgentSnapshot& snapshot, const std::function<bool()>& ready) {
  const workspace::Agent& agent = snapshot.agent;
  // This test comes first so that for_kind is asked only about a known kind.
  if (agent.kind == workspace::AgentKind::unknown) return std::string("unknownAgentKind");
  const harness::Harness& h = harness::for_kind(agent.kind);
  if (agent.ui_mode == workspace::UiMode::terminal && h.gui_only()) return std::string("harnessTerminalUnsupported");
  if (agent.bare && agent.host_id) return std::string("bareIsLocalOnly");
  if (agent.host_id && !ready()) return std::string("remoteHostNotReady");
  return std::nullopt;
}

// Releases the mark on every path: the seams' marks when given, else the
// state's launches in flight.
class SaMark {
 public:
  // Exactly one of the two ways is used: an explicit enter, matched by leave in the destructor, or
  // a counted_ object that ends with this one.
  SaMark(LaunchInFlight* marks, agents_plugin::AppState& state, std::string_view agent_id)
      : marks_(marks), agent_id_(agent_id) {
    if (marks_)
      marks_->enter(agent_id_);
    else
      counted_.emplace(cleanup::LaunchInFlight::enter(state, agent_id_));
  }
  // A copy would call leave a second time for a single enter.
  SaMark(const SaMark&) = delete;
  SaMark& operator=(const SaMark&) = delete;
  ~SaMark() {
    if (marks_) marks_->leave(agent_id_);
  }

 private:
  LaunchInFlight* marks_;  // not owned; may be null
  // An own copy, because the destructor needs the id and the caller's view might have ended by
  // then.
  std::string agent_id_;
  std::optional<cleanup::LaunchInFlight> counted_;
};

// Step 10 of the admission: none to go on, else the refusal or write failure.
std::optional<std::string> sa_seed_muse(const SpawnContext& ctx, const AgentSnapshot& snapshot) {
  const std::string& agent_id = ctx.agent_id;
  if (!ctx.seams.muse) {
    sa_unjudged(agent_id);
    return std::nullopt;
  }
  MuseSettings& muse = *ctx.seams.muse;
  const MuseTarget target = muse.target_for(ctx.state, snapshot);
  // A remote agent goes further only with a box target that has a Muse path. A remote agent whose
  // target is failed or local leaves here, without a log line.
  if (snapshot.agent.host_id && !(target.kind == MuseTarget::Kind::box && target.muse_path)) return std::nullopt;
  const std::string posture(muse_posture_of(snapshot.agent.permission_mode));
  const bool wants_auto = posture == "auto";
  std::expected<std::optional<std::string>, std::string> current;
  // Stays true unless the posture is "auto", so auto_review is called only when its answer can
  // change the decision.
  bool available = true;
  switch (target.kind) {
    // Only a local agent gets here, since a remote one with this kind has already returned.
    case MuseTarget::Kind::failed:
      sa_unjudged(agent_id);
      return std::nullopt;
    case MuseTarget::Kind::local:
      // A read error is kept in current, and muse_seed_decision turns it into a refusal.
      current = muse_posture_read(muse.read_profile(target));
      if (wants_auto) available = muse.auto_review(target);
      break;
    case MuseTarget::Kind::box:
      // Unlike the local case, a read error outside the recognised settings codes does not block
      // the spawn: it becomes "unjudged", is logged, and nothing is written.
      current = judge_box_settings_read(muse_posture_read(muse.read_profile(target)));
      if (!current && current.error() == "unjudged") {
        sa_unjudged(agent_id);
        return std::nullopt;
      }
      if (wants_auto) available = muse.auto_review(target);
      break;
  }
  auto decision = muse_seed_decision(snapshot, current, available);
  if (!decision) return sa_refuse(agent_id, std::move(decision.error()));
  // An empty decision means that the profile stays as it is.
  if (!*decision) return std::nullopt;
  const std::string& write = **decision;
  auto written = muse.write_profile(target, muse_profile_of(write));
  if (!written) {
    applog::warn("gui.muse_profile_seed",
                 fmt::format("agent={} posture={} outcome=failed reason={}", enginelog::value(agent_id), write,
                             enginelog::value(written.error())));
    // Returned without sa_refuse, because the warning above has already recorded the failure. The
    // spawn still stops: any text returned from here is an error to the caller.
    return std::move(written.error());
  }
  applog::info("gui.muse_profile_seed",
               fmt::format("agent={} posture={} outcome=written", enginelog::value(agent_id), write));
  return std::nullopt;
}

}  // namespace

// ---- launch-in-flight ----------------------------------------------------------

void LaunchCounts::enter(std::string_view agent_id) { counts_.count_in(agent_id); }

// Must match one earlier enter for the same agent; SaMark does this pairing on every way out of a
// launch.
void LaunchCounts::leave(std::string_view agent_id) { counts_.count_out(agent_id); }

std::uint32_t LaunchCounts::count(std::string_view agent_id) const {
  return static_cast<std::uint32_t>(counts_.count(agent_id));
}

bool LaunchCounts::has_entry(std::string_view agent_id) const { return counts_.count(agent_id) > 0; }

// ---- Muse ------------------------------------------------------------------------

std::string_view muse_posture_of(std::string_view permission_mode) {
  // Returns the table's literal and not the argument, so the view outlives the caller's string. A
  // mode that is not in the table falls back to "askMe".
  for (const SaPosture& p : kSaPostures)
    if (p.posture == permission_mode) return p.posture;
  return "askMe";
}

std::string_view muse_profile_of(std::string_view posture) {
  for (const SaPosture& p : kSaPostures)
    if (p.posture == posture) return p.profile;
  // An unknown posture gets the same fallback as muse_posture_of, so the two agree on ":ask-me".
  return ":ask-me";
}

// There is no fallback in this direction: a profile outside the table must be noticed by the
// caller, not taken for "askMe".
std::optional<std::string_view> muse_posture_from_profile(std::string_view profile) {
  for (const SaPosture& p : kSaPostures)
    if (p.profile == profile) return p.posture;
  return std::nullopt;
}

// Keeps three outcomes apart: an error passes through, an empty value means that no profile is
// set, and a value is the posture. A profile missing from the table becomes the error
// "museSettingsProfile".
std::expected<std::optional<std::string>, std::string> muse_posture_read(
    std::expected<std::optional<std::string>, std::string> profile_read) {
  if (!profile_read) return profile_read;
  if (!*profile_read) return std::optional<std::string>();
  const std::optional<std::string_view> posture = muse_posture_from_profile(**profile_read);
  if (!posture) return std::unexpected(std::string("museSettingsProfile"));
  return std::optional<std::string>(std::string(*posture));
}

std::expected<std::optional<std::string>, std::string> judge_box_settings_read(
    std::expected<std::optional<std::string>, std::string> read) {
  if (read) return read;
  const std::string& e = read.error();
  // These codes stay refusals. Any other error becomes "unjudged", which sa_seed_muse logs before
  // going on. "museSettingsProfile" comes from muse_posture_read, so that call has to be made
  // before this one.
  if (e == "museSettingsSchema" || e == "museSettingsTooLarge" || e == "museSettingsCorrupt" ||
      e == "museSettingsProfile")
    return read;
  return std::unexpected(std::string("unjudged"));
}

std::expected<std::optional<std::string>, std::string> muse_seed_decision(
    const AgentSnapshot& snapshot, const std::expected<std::optional<std::string>, std::string>& current,
    bool auto_review_available) {
  using Decision = std::expected<std::optional<std::string>, std::string>;
  // Tested before the session id, so a settings error refuses even an agent that would need no
  // write.
  if (!current) return std::unexpected(current.error());
  // An agent that already has a session id keeps the profile in place, whatever its permission
  // mode says.
  if (snapshot.agent.claude_session_id) return Decision(std::nullopt);
  const std::string posture(muse_posture_of(snapshot.agent.permission_mode));
  if (posture == "auto") {
    // Refuses even when the profile already says "auto", because availability is tested before the
    // comparison below.
    if (!auto_review_available) return std::unexpected(std::string("museAutoReviewUnavailable"));
    if (*current == "auto") return Decision(std::nullopt);
    return Decision(posture);
  }
  // An empty current never equals a posture. With no profile set, "askMe" and "readOnly" are
  // therefore written, while "unrestricted" is left unset by the next line.
  if (*current == posture) return Decision(std::nullopt);
  if (!*current && posture == "unrestricted") return Decision(std::nullopt);
  return Decision(posture);
}

// ---- checks ------------------------------------------------------------------------

std::optional<std::string> check_harness_cli(const AgentSnapshot& snapshot, const HarnessProbe& probe,
                                             const LineSink& sink) {
  const workspace::Agent& agent = snapshot.agent;
  const harness::Harness& h = harness::for_kind(agent.kind);
  // A remote agent is judged only by a remote probe. This lets gui_spawn_blocking call the check
  // twice: the machine's own probe passes a remote agent through, and the host's probe judges it
  // later.
  if (!h.login_gate() || (agent.host_id && !probe.remote())) return std::nullopt;
  const std::string agent_field = enginelog::value(agent.id);
  // Installation is tested before login, so a missing program is reported as such and not as a
  // login problem.
  if (!probe.binary_installed(h.binary())) {
    sink(fmt::format("[vantory] WARN gui.harness_not_installed agent={} binary={} harness={}", agent_field,
                     h.binary(), h.name()));
    return std::string("harnessNotInstalled");
  }
  if (!probe.logged_in(agent.kind)) {
    sink(fmt::format("[vantory] INFO gui.harness_login_required agent={} harness={}", agent_field, h.name()));
    return std::string("harnessLoginRequired");
  }
  return std::nullopt;
}

// Returns a copy, so callers can use the record for slow work on the host without holding the
// workspace lock.
std::optional<workspace::Host> host_record_of(agents_plugin::AppState& state, std::string_view host_id) {
  auto ws = state.store().workspace.lock();
  const workspace::Host* host = workspace::find_host(std::as_const(ws->hosts), host_id);
  if (!host) return std::nullopt;
  return *host;
}

// Only builds the path, and gives none when the private folder cannot be determined.
std::optional<std::filesystem::path> bare_home_path(const kit::AppHandle& app, std::string_view dir_name) {
  auto dir = kit::app_private_dir_path(app, "agents");
  if (!dir) return std::nullopt;
  return *dir / std::string(dir_name);
}

// True for a local agent. For a remote one every step must succeed, and the first that fails gives
// false, which sa_shape_refusal reports as "remoteHostNotReady".
bool remote_engine_ready(api::App& /*app*/, agents_plugin::AppState& state, const AgentSnapshot& snapshot) {
  const workspace::Agent& agent = snapshot.agent;
  if (!agent.host_id) return true;
  const std::optional<workspace::Host> host = host_record_of(state, *agent.host_id);
  if (!host || !host->remote_base_root) return false;
  if (host->alias.empty()) return false;
  auto conn = transport::host_conn(*host);
  if (!conn) return false;
  const transport::Transport transport = transport::Transport::ssh(conn->alias, conn->control_path);
  const remote_corrald::HostFacts facts{host->id, host->os, host->arch, host->remote_base_root};
  // The cheap tests on the record come before this call, so an incomplete host record is refused
  // without using the transport.
  auto platform = remote_corrald::probe_platform(transport, facts);
  if (!platform) return false;
  const std::optional<std::string> triple = host::engine_target_triple(platform->os, platform->arch);
  if (!triple) return false;
  remote_corrald::BundlePaths bundle;
  std::error_code ec;
  // /proc/self/exe links to the running program. If the link cannot be read, executable keeps its
  // default and the lookup below decides with that.
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) bundle.executable = std::move(exe);
  return remote_corrald::local_build_for(bundle, *triple).has_value();
}

// Whether the host's provider program is signed in, asked on the host when
// its record does not say so: Codex by `codex login status`, Muse by its auth
// file (a probe that cannot run answers not signed in). Claude Code is not
// gated here.
bool sa_host_signed_in(const workspace::Host& host, workspace::AgentKind kind) {
  if (kind != workspace::AgentKind::codex && kind != workspace::AgentKind::muse) return true;
  auto conn = transport::host_conn(host);
  if (!conn) return true;
  const transport::Transport transport = transport::Transport::ssh(conn->alias, conn->control_path);
  return kind == workspace::AgentKind::codex ? host::probe_codex_authed(transport) : host::probe_muse_authed(transport);
}

// ---- the spawn ----------------------------------------------------------------------

std::expected<SpawnReply, std::string> guarded_spawn(agents_plugin::AppState& state, std::string_view project_id,
                                                     std::string_view agent_id, const SpawnContext& context) {
  // The shared_ptr is declared before the lock that uses it, so the mutex still exists when the
  // lock is released. The lock is shared: launches can hold it together, while an exclusive holder
  // has to wait for them.
  const std::shared_ptr<thread_gate::LifecycleLock> lifecycle = thread_gate::lifecycle_lock(state.gates, agent_id);
  const std::shared_lock lifecycle_held(*lifecycle);
  // Set before waiting for the spawn guard, so a launch still queued there already counts as in
  // flight.
  const SaMark mark(context.seams.in_flight.get(), state, agent_id);
  const std::shared_ptr<thread_gate::Guard> spawn = thread_gate::spawn_guard_for(state.gates, agent_id);
  // Lets one holder of this guard through at a time, from the new snapshot to the end of the
  // launch.
  const std::lock_guard spawn_held(*spawn);

  // Taken under the guard, so that it shows what an earlier launch or edit left behind while this
  // one waited.
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto ready = [&] { return context.seams.remote_ready(context.app, state, *snapshot); };
  if (auto refusal = sa_shape_refusal(*snapshot, ready)) return std::unexpected(sa_refuse(agent_id, *refusal));
  // Runs while the locks and the mark are held; they are released in reverse order once the launch
  // returns.
  return context.seams.launch(context.app, state, project_id, agent_id, std::move(*snapshot));
}

std::expected<SpawnReply, std::string> gui_spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                                          std::string project_id, std::string agent_id,
                                                          const SpawnSeams& seams) {
  // Any value other than 0 refuses, before the store is asked for its read-only reason.
  if (const std::uint32_t newer = state.store().newer_schema.load(); newer != 0)
    return std::unexpected(sa_refuse(agent_id, "workspaceNewerSchema"));
  if (std::optional<std::string> reason = state.store().store.read_only_reason()) {
    // Logged directly and not through sa_refuse, because this line carries the store's own reason
    // while the caller receives only the fixed code.
    applog::info("gui.spawn_refused", fmt::format("agent={} reason=workspaceReadOnly read_only={}",
                                                  enginelog::value(agent_id), enginelog::value(*reason)));
    return std::unexpected(std::string("workspaceReadOnly"));
  }
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Refers into snapshot, which therefore has to stay in place until the end of this function.
  const workspace::Agent& agent = snapshot->agent;
  // The host is asked only when the checks before it pass: a bare remote
  // agent is refused before any host is contacted.
  const auto ready = [&] { return seams.remote_ready(app, state, *snapshot); };
  if (auto refusal = sa_shape_refusal(*snapshot, ready)) return std::unexpected(sa_refuse(agent_id, *refusal));

  const harness::Harness& h = harness::for_kind(agent.kind);
  std::optional<std::filesystem::path> bare_home;
  if (agent.bare) bare_home = bare_home_path(state.dirs(), h.bare_config_dir());
  const std::unique_ptr<HarnessProbe> machine = seams.machine_probe(std::move(bare_home));
  if (auto code = check_harness_cli(*snapshot, *machine, command_adapters::log_line))
    return std::unexpected(sa_refuse(agent_id, std::move(*code)));

  // Both ids are moved from here, so the code below must use context.project_id and
  // context.agent_id.
  const SpawnContext context{app, state, std::move(project_id), std::move(agent_id), seams};
  if (agent.kind == workspace::AgentKind::muse) {
    // Not passed to sa_refuse: sa_seed_muse has already logged whatever it returns.
    if (auto refusal = sa_seed_muse(context, *snapshot)) return std::unexpected(std::move(*refusal));
  }

  if (agent.host_id) {
    // A host that is no longer in the workspace skips this check; the shape check in guarded_spawn
    // asks remote_ready again.
    if (const std::optional<workspace::Host> host = host_record_of(state, *agent.host_id)) {
      // The callback borrows host, so the probe must not outlive this block.
      const HostProbe probe(*host, [&host](workspace::AgentKind kind) { return sa_host_signed_in(*host, kind); });
      if (auto code = check_harness_cli(*snapshot, probe, command_adapters::log_line))
        return std::unexpected(sa_refuse(context.agent_id, std::move(*code)));
    }
  }
  return guarded_spawn(state, context.project_id, context.agent_id, context);
}

SpawnOutcome spawn_outcome_of(const SpawnReply& reply) {
  SpawnOutcome out;
  out.cwd = reply.cwd;
  out.resuming = reply.resuming;
  out.bare = reply.bare;
  out.bare_config_dir = reply.bare_config_dir;
  // "unknown" stands for a value that has no alias or name. A reply without a model or effort
  // leaves the field untouched, so the two cases stay distinct.
  if (reply.model) out.model = std::string(workspace::alias(*reply.model).value_or("unknown"));
  if (reply.effort) out.effort = std::string(workspace::name(*reply.effort).value_or("unknown"));
  out.held_by_peer = reply.held_by_peer;
  out.settling = reply.settling;
  out.peer_title = reply.peer_title;
  return out;
}

}  // namespace gui
