/*
 * Stops the engines that an update is waiting on, locally and on remote hosts, and arranges for
 * the interrupted agent sessions to go on afterwards. update_now_blocking drives it: it snapshots
 * agents, remotes and continuation plans first, because stopping an engine changes what they are
 * read from. Each side then claims its client's stop_progress, sends the stop messages and hands
 * the waiting to a named thread, which releases the claim when its job returns. The claim is the
 * shared state that keeps two overlapping calls from both stopping one engine.
 */
#include "agents-plugin/engine_link/corrald_client/update/update_now.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {
namespace {

using corrald_update::BlockerWork;
using corrald_update::CorraldUpdateBlocker;
using corrald_update::UpdateProgress;
using namespace std::chrono_literals;

// Serves both as the feature name looked up on an engine and as the plan label in the log. The two
// names below are only log labels, for the local and the remote side when that feature is absent.
constexpr std::string_view kNowPlanRetire = "retireNow";
constexpr std::string_view kNowPlanReleaseKill = "releaseAllThenKill";
constexpr std::string_view kNowPlanRelease = "releaseAll";

// Counts the current blockers and caps the count at UINT32_MAX, so the narrowing cast cannot wrap
// a huge size to a small number.
std::uint32_t now_remaining(const CorraldClient& c) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(update_blockers(c.update_now()).size(), UINT32_MAX));
}

bool now_stopping(const CorraldClient& c) { return c.stop_progress.copy().stopping; }

// Sets the stopping state unless it is set already: the one step that makes
// a call the one that stops the engine. True when this call set it.
bool now_claim(CorraldClient& c, std::uint32_t remaining) {
  // The test and the write happen inside one with() call. Split into a copy and a later set, two
  // callers could both read false and both go on to stop the engine.
  return c.stop_progress.with([&](StopProgress& s) {
    if (s.stopping) return false;
    s = StopProgress{true, remaining};
    return true;
  });
}

// Undoes now_claim, so only the holder of the claim may call it: the job thread at its end, or the
// caller when that thread did not start.
void now_unclaim(CorraldClient& c) {
  c.stop_progress.set(StopProgress{});
  c.refresh_update();
}

// Gives a bare pointer, or null without a store app or state. Callers take app.hold() before the
// call and keep it for as long as they use the pointer.
store::AppState* now_state(EffectsApp& app) {
  store::AppHandle* sa = app.store_app();
  return sa ? sa->state() : nullptr;
}

// Ids of the agents without a host, project by project in workspace order.
std::vector<std::string> now_local_agents(EffectsApp& app) {
  std::vector<std::string> out;
  const std::shared_ptr<const void> held = app.hold();
  store::AppState* state = now_state(app);
  if (!state) return out;
  auto ws = state->workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (!a.host_id) out.push_back(a.id);
    }
  }
  return out;
}

// The engine client serving an agent: the local one without a host, else
// the client of its host.
ClientPtr now_client_for(EffectsApp& app, const ClientPtr& local, const std::optional<std::string>& host) {
  if (!host) return local;
  for (ClientPtr& c : app.all_clients()) {
    if (const auto* r = std::get_if<Endpoint::Remote>(&c->endpoint.where); r && r->host_id == *host) return c;
  }
  return nullptr;
}

// A linear search, so the vector need not be sorted; now_local_side passes one that is unsorted
// and may hold duplicates.
bool now_contains(const std::vector<std::string>& v, std::string_view id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// The "agentId" of every /ready child whose "turnOpen" is true.
std::vector<std::string> now_open_turns(const std::optional<json::Value>& ready) {
  // A missing document, a "children" that is not an array, or an entry with a missing or mistyped
  // field adds nothing, so the result may be empty but the call does not fail.
  std::vector<std::string> out;
  const json::Object* doc = ready ? ready->if_object() : nullptr;
  const json::Value* children = doc ? doc->if_contains("children") : nullptr;
  if (!children || !children->is_array()) return out;
  for (const json::Value& entry : children->get_array()) {
    const json::Object* o = entry.if_object();
    if (!o) continue;
    const json::Value* id = o->if_contains("agentId");
    const json::Value* open = o->if_contains("turnOpen");
    if (id && id->is_string() && open && open->is_bool() && open->get_bool()) out.emplace_back(id->get_string());
  }
  return out;
}

// A keeper that can stop nothing, for a call given none.
class NowNoKeeper final : public KeeperOps {
 public:
  bool launchd_mode() override { return false; }
  std::string channel() override { return "channels"; }
  std::vector<std::string> own_labels() override { return {}; }
  void launchctl_bootout(const std::string&) override {}
  std::filesystem::path launch_agents_dir() override { return {}; }
  std::string tmux_socket() override { return {}; }
  std::string slot_session(std::uint16_t) override { return {}; }
  std::expected<bool, std::string> kill_tmux_session(const std::string&, const std::string&) override {
    return std::unexpected(std::string("no keeper"));
  }
};

// Each path through now_local_side sets exactly one of these. All three stay at their defaults
// when update_now_blocking skips the local side.
struct NowLocalOutcome {
  std::optional<std::string> refusal;
  bool went = false;       // this call asked the engine to go
  bool duplicate = false;  // another call is stopping it
};

NowLocalOutcome now_local_side(const std::shared_ptr<EffectsApp>& app, const ClientPtr& local,
                            const std::vector<std::string>& local_agents, const UpdateNowOptions& options) {
  NowLocalOutcome out;
  // The stopping state and the flags are the local client's; the link,
  // port, features, /ready document and turns are the target's.
  const std::vector<ClientPtr> legacy = local ? local->legacy_clients() : std::vector<ClientPtr>{};
  // The first legacy client, when there is one, is the engine to stop; otherwise it is the local
  // client itself. With a null local the list is empty and target is null too.
  const ClientPtr target = !legacy.empty() && legacy.front() ? legacy.front() : local;
  const bool target_is_legacy = target && target != local;
  // Tested before the refusals, so that a repeated call is reported as a duplicate even if the
  // engine's link or port is already gone. It only reads; now_claim below decides between calls
  // that pass here together.
  if (local && now_stopping(*local)) {
    enginelog::info("update_now", "outcome=duplicate \u2014 already stopping");
    out.duplicate = true;
    return out;
  }
  const std::optional<std::uint16_t> port = target ? target->port.copy() : std::nullopt;
  std::optional<std::string_view> refusal;
  if (target && target->foreign_engine.load()) {
    refusal = "foreignDaemon";
  } else if (!target || !target->current_link() || !port || !target->endpoint.is_local()) {
    refusal = "notConnected";
  }
  if (refusal) {
    enginelog::warn("update_now", fmt::format("outcome=refused reason={}", *refusal));
    out.refusal = std::string(*refusal);
    return out;
  }
  // Dereferencing local is valid here: a null local means a null target, which was refused above.
  // The count is taken before the claim because the claim stores it.
  const std::uint32_t remaining = now_remaining(*local);
  if (!now_claim(*local, remaining)) {
    enginelog::info("update_now", "outcome=duplicate \u2014 already stopping");
    out.duplicate = true;
    return out;
  }
  out.went = true;
  const bool retire = target->has_feature(kNowPlanRetire);
  const std::string_view plan = retire ? kNowPlanRetire : kNowPlanReleaseKill;
  // Probed before any stop message goes out, so that the stamp describes the old engine.
  // Afterwards the same port could be silent or answered by its successor. The probe can block up
  // to its timeout.
  const std::optional<HealthStamp> baseline = probe_health_build(*port);
  // One copy serves both the target list and the open turns below, so the two agree even if the
  // live document changes meanwhile.
  const std::optional<json::Value> ready = target->ready_doc.copy();
  local->update_running.store(true);
  local->refresh_update();

  bool sent = false;
  if (retire) {
    sent = target->send_here(std::nullopt, protocol::RetireNow{}).has_value();
  } else {
    // Only this send counts for the logged "sent"; results of the messages to single agents are
    // dropped. A failed send does not end the call, and the job thread is still started.
    sent = target->send_here(std::nullopt, protocol::ShutdownWhenIdle{}).has_value();
    // local_agents stands in only when the ready document yields no list; the live child ids are
    // added in either case.
    const std::vector<std::string> targets = union_sorted(ready, local_agents, target->live_child_ids());
    // Open turns come from two sources, the ready document and the client's own turns. An id found
    // in both is harmless, since the loop below walks targets, which has no duplicates, and so
    // counts and interrupts it once.
    std::vector<std::string> interrupted = now_open_turns(ready);
    for (const std::string& id : target->turns.copy()) interrupted.push_back(id);
    std::size_t interrupted_count = 0;
    for (const std::string& id : targets) {
      // Interrupt goes only to agents with an open turn and precedes their Release. With targets
      // a, b, c and an open turn in b, four messages are sent and interrupted is 1.
      if (now_contains(interrupted, id)) {
        ++interrupted_count;
        (void)target->send_here(id, protocol::Interrupt{true});
      }
      (void)target->send_here(id, protocol::Release{});
    }
    enginelog::info("update_now_release", fmt::format("targets={} interrupted={}", targets.size(), interrupted_count));
  }
  enginelog::info("update_now_start", fmt::format("plan={} port={} remaining={} sent={}", plan, *port, remaining, sent));

  std::optional<OldEngineIdentity> identity;
  if (baseline) {
    identity.emplace();
    // The uptime is kept together with the moment it was read, because it grows: 100 seconds read
    // at one moment matches 130 seconds read 30 seconds later. Without an uptime in the answer
    // only the build id is carried.
    if (baseline->uptime_seconds) identity->uptime = OldEngineIdentity::Uptime{*baseline->uptime_seconds, baseline->at};
    identity->build_id = baseline->build_id;
  }
  // Retiring and releasing have separate time budgets. The primary is always the local client,
  // which holds the claim, while the port is that of the target.
  LocalUpdateJob job{std::move(identity), retire ? options.retire_budget : options.release_budget, local,
                     target_is_legacy ? target : nullptr, *port, !retire, target_is_legacy};
  // Everything is captured by value because the thread outlives this call and its options
  // reference. The fallback keeper lives on the thread's stack, which suffices as run_local_update
  // returns before it is destroyed.
  std::function<void()> body = [job = std::move(job), keeper = options.keeper, timings = options.timings] {
    NowNoKeeper none;
    (void)run_local_update(job, keeper ? *keeper : static_cast<KeeperOps&>(none), timings);
    // The old engine is gone or given up on: the client stops showing it
    // being stopped.
    now_unclaim(*job.primary);
  };
  // The stop messages are already out when the thread fails to start, so went stays true. The
  // running flag and the claim must be reset here, since no job will do it and later calls would
  // all end as duplicates.
  if (!app->start_thread("vantory-corrald-update-now", std::move(body))) {
    enginelog::warn("update_now", fmt::format("outcome=failed reason=threadSpawn port={}", *port));
    local->update_running.store(false);
    now_unclaim(*local);
  }
  return out;
}

// True when this call asked the remote engine to go.
bool now_remote_side(const std::shared_ptr<EffectsApp>& app, const ClientPtr& c, const UpdateNowOptions& options) {
  const std::string label = c->endpoint.label();
  if (now_stopping(*c)) {
    enginelog::info("update_now", fmt::format("outcome=duplicate endpoint={} \u2014 already stopping", label));
    return false;
  }
  if (!c->current_link()) {
    enginelog::warn("update_now", fmt::format("outcome=refused reason={} endpoint={}", "notConnected", label));
    return false;
  }
  // From here the order matches the local side: count, claim, set the flag, send, then start the
  // waiting thread.
  const std::uint32_t remaining = now_remaining(*c);
  if (!now_claim(*c, remaining)) {
    enginelog::info("update_now", fmt::format("outcome=duplicate endpoint={} \u2014 already stopping", label));
    return false;
  }
  c->update_running.store(true);
  c->refresh_update();
  const bool retire = c->has_feature(kNowPlanRetire);
  bool sent = false;
  if (retire) {
    sent = c->send_here(std::nullopt, protocol::RetireNow{}).has_value();
  } else {
    sent = c->send_here(std::nullopt, protocol::ShutdownWhenIdle{}).has_value();
    // The fallback is empty because the caller's agent list covers only agents without a host.
    // Unlike the local side, every target is interrupted, whether or not a turn is known to be
    // open.
    for (const std::string& id : union_sorted(c->ready_doc.copy(), {}, c->live_child_ids())) {
      (void)c->send_here(id, protocol::Interrupt{true});
      (void)c->send_here(id, protocol::Release{});
    }
  }
  enginelog::info("update_now_start", fmt::format("endpoint={} plan={} remaining={} sent={}", label,
                                                  retire ? kNowPlanRetire : kNowPlanRelease, remaining, sent));
  std::function<void()> body = [c, timings = options.timings] {
    (void)retire_remote_now(c, timings);
    now_unclaim(*c);
  };
  // A failed start resets the flag and the claim, yet the result stays true because the engine has
  // already been asked to go.
  if (!app->start_thread("vantory-corrald-update-now-remote", std::move(body))) {
    enginelog::warn("update_now", fmt::format("outcome=failed reason=threadSpawn endpoint={}", label));
    c->update_running.store(false);
    now_unclaim(*c);
  }
  return true;
}

// Explicit ASCII ranges keep the answer independent of the locale, and bytes of multi-byte
// characters are refused.
bool now_run_id_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_';
}

}  // namespace

// Gives nothing when the request fails or the body is not a JSON object. An object lacking either
// field still gives a stamp with that field unset, so callers must test each one.
std::optional<HealthStamp> probe_health_build(std::uint16_t port) {
  const auto answer = http_get_local(Endpoint::local(port), "/health", kProbeTimeout);
  if (!answer) return std::nullopt;
  const auto doc = parse_json_body(answer->body);
  const json::Object* obj = doc ? doc->if_object() : nullptr;
  if (!obj) return std::nullopt;
  HealthStamp stamp;
  if (const auto* b = obj->if_contains("buildId"); b && b->is_string()) stamp.build_id = std::string(b->get_string());
  if (const auto* u = obj->if_contains("uptimeSeconds")) {
    // A whole number may be held as signed or unsigned, so both are accepted. A negative,
    // fractional or non-numeric value leaves the uptime unset.
    if (u->is_uint64()) stamp.uptime_seconds = u->get_uint64();
    if (u->is_int64() && u->get_int64() >= 0) stamp.uptime_seconds = static_cast<std::uint64_t>(u->get_int64());
  }
  stamp.at = Clock::now();
  return stamp;
}

// Merges the ready list, or the fallback when there is none, with more. Ready b, a with fallback c
// and more b, d gives a, b, d; without a ready document the same call gives b, c, d.
std::vector<std::string> union_sorted(const std::optional<json::Value>& ready, const std::vector<std::string>& fallback,
                                      const std::vector<std::string>& more) {
  std::optional<std::vector<std::string>> live;
  if (ready) live = sorted_string_list(*ready);
  std::vector<std::string> out = live ? std::move(*live) : fallback;
  out.insert(out.end(), more.begin(), more.end());
  // Sorting must come first, because std::unique drops only neighbouring equal entries.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Accepts 1 to 200 characters from the set above: "run-1.a" passes, while "run 1" and an empty id
// do not. continue_prompt puts ids between quotes without escaping, so this check has to come
// before it.
bool valid_run_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), now_run_id_char);
}

// Expects ids that passed valid_run_id. No runs give the bare word, and one run or several give a
// message naming each id twice, first as stopped and then as the id to resume.
std::string continue_prompt(const std::vector<std::string>& runs) {
  if (runs.empty()) return "continue";
  if (runs.size() == 1) {
    const std::string& r = runs.front();
    return "continue \u2014 the daemon update stopped your workflow run " + r +
           ". It is not running now. Resume it with muse.workflow and resumeFromRunId \"" + r +
           "\" (same script, same args). Do not launch a fresh run. If it had already finished, report its result "
           "instead.";
  }
  // Two forms are built in one pass. For r1 and r2, listed becomes r1, r2 and quoted becomes "r1",
  // then "r2", which keeps the order of resuming explicit.
  std::string listed;
  std::string quoted;
  for (const std::string& r : runs) {
    listed += (listed.empty() ? "" : ", ") + r;
    quoted += (quoted.empty() ? "\"" : ", then \"") + r + "\"";
  }
  return "continue \u2014 the daemon update stopped your workflow runs " + listed +
         ". They are not running now. Resume each with muse.workflow and resumeFromRunId " + quoted +
         " (same script, same args). Do not launch fresh runs. If one had already finished, report its result "
         "instead.";
}

// Must run before the engines are asked to stop, as it reads the current blockers and the
// workflows still running. Agents keep the order of their first blocker, and one with several
// blockers gets one entry. Shell work alone gives no entry.
std::vector<ContinueEntry> continue_plans(EffectsApp& app, const ClientPtr& local) {
  std::vector<std::string> agents;
  if (local) {
    for (const CorraldUpdateBlocker& b : update_blockers(local->update_now())) {
      if (b.work != BlockerWork::shell && !now_contains(agents, b.agent_id)) agents.push_back(b.agent_id);
    }
  }
  if (agents.empty()) return {};
  struct Facts {
    bool muse = false;
    std::optional<std::string> host;
  };
  // Runs parallel to agents by index. An entry stays unset when the agent is not in the workspace,
  // and that agent then gets the plain prompt. The workspace lock ends with the block below,
  // before any client is queried.
  std::vector<std::optional<Facts>> facts(agents.size());
  const std::shared_ptr<const void> held = app.hold();
  if (store::AppState* state = now_state(app)) {
    auto ws = state->workspace.lock();
    for (std::size_t i = 0; i < agents.size(); ++i) {
      for (const workspace::Project& p : ws->projects) {
        for (const workspace::Agent& a : p.agents) {
          if (!facts[i] && a.id == agents[i]) facts[i] = Facts{a.kind == workspace::AgentKind::muse, a.host_id};
        }
      }
    }
  }
  std::vector<ContinueEntry> out;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    std::vector<std::string> runs;
    const ClientPtr serving = facts[i] && facts[i]->muse ? now_client_for(app, local, facts[i]->host) : nullptr;
    if (serving) {
      runs = serving->running_workflows(agents[i]);
      // Runs may also be known to legacy clients, so theirs are added; the sort and unique below
      // fold a run reported twice into one.
      for (const ClientPtr& l : serving->legacy_clients()) {
        for (std::string& r : l->running_workflows(agents[i])) runs.push_back(std::move(r));
      }
      std::sort(runs.begin(), runs.end());
      runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
      // Moves valid ids to the front and keeps their sorted order. From "a b", r1, r2 it leaves
      // r1, r2 and a dropped count of 1; the log gets the count, not the rejected ids.
      const auto invalid = std::stable_partition(runs.begin(), runs.end(), [](const std::string& r) { return valid_run_id(r); });
      if (const auto dropped = static_cast<std::size_t>(runs.end() - invalid); dropped > 0) {
        enginelog::warn("update_continue_run_id_rejected",
                        fmt::format("agent={} dropped={}", enginelog::value(agents[i]), dropped));
        runs.erase(invalid, runs.end());
      }
    }
    out.push_back(ContinueEntry{agents[i], continue_prompt(runs), runs.size()});
  }
  return out;
}

// Returns an error only when the local side was refused. A duplicate call, a refused remote or a
// thread that did not start still counts as success and shows only in the log.
std::expected<void, std::string> update_now_blocking(const std::shared_ptr<EffectsApp>& app,
                                                     const UpdateNowOptions& options) {
  const std::vector<std::string> local_agents = now_local_agents(*app);
  const ClientPtr local = app->local_primary();
  std::vector<ClientPtr> remotes;
  for (ClientPtr& c : app->all_clients()) {
    if (!c || c == local || c->endpoint.is_local()) continue;
    const UpdateProgress p = c->update_now();
    // Only remotes whose update is waiting or manual are taken; the others are left running.
    if (std::holds_alternative<UpdateProgress::Waiting>(p.state) ||
        std::holds_alternative<UpdateProgress::Manual>(p.state)) {
      remotes.push_back(std::move(c));
    }
  }
  const std::vector<ContinueEntry> plans = continue_plans(*app, local);

  NowLocalOutcome local_outcome;
  bool skip_local = false;
  if (local) {
    const std::string_view status = status_kind(local->status_now());
    // The local engine is spared only when some remote is to be stopped and nothing local calls
    // for it: no legacy client, no pending update and neither of the two statuses. With no remotes
    // the local side always runs.
    skip_local = local->legacy_clients().empty() && !local->update_pending.load() && !remotes.empty() &&
                 status != "staleBinary" && status != "versionSkew";
  } else {
    // With neither a local client nor remotes, the local side still runs with null, which turns
    // into the "notConnected" refusal.
    skip_local = !remotes.empty();
  }
  if (!skip_local) local_outcome = now_local_side(app, local, local_agents, options);

  bool remote_went = false;
  // The call stands left of the || on purpose: the other way round, the first remote that went
  // would short-circuit the rest and leave them running.
  for (const ClientPtr& c : remotes) remote_went = now_remote_side(app, c, options) || remote_went;

  // The sessions are continued by the call that stopped the local engine (or,
  // without the local side, one that stopped a remote engine): a call that
  // found the local engine already stopping leaves them to that call.
  if (!plans.empty() && (local_outcome.went || (!local_outcome.duplicate && remote_went))) {
    std::function<void()> body = [plans, app, timings = options.timings] { continue_after_update(plans, app, timings); };
    if (!app->start_thread("vantory-corrald-continue-after-update", std::move(body))) {
      enginelog::warn("update_continue", "outcome=failed reason=threadSpawn");
    }
  }
  // Returned last, so a local refusal does not keep the remotes from being handled.
  if (local_outcome.refusal) return std::unexpected(std::move(*local_outcome.refusal));
  return {};
}

}  // namespace corrald_client
