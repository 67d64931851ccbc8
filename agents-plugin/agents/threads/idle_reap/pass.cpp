/*
 * Runs a pass in two looks. The first copies the agents and the focus, checks tmux, asks for each
 * agent's activity and turns the answers into rows judged against one clock reading. Rows that are
 * idle and have nothing against them go to rp_reap_one, which takes the agent's spawn guard and
 * reads entry, focus, activity and clock again, because the first answers may be old by then. Both
 * looks build their rows with build_state_row, so their stamps can be compared. Calls to tmux, the
 * engines and the clock go through ReapSeams, which lets a test script them.
 */
#include "agents-plugin/agents/threads/idle_reap/pass.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <span>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/idle_reap/reap.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace idle_reap {

namespace {

namespace cc = corrald_client;

std::optional<std::int64_t> rp_parse_i64(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand; the second
  // check keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` rejects trailing text: "1e3" stops at the "e" with the value 1. Overflow and
  // empty text arrive as an error code.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::int64_t rp_wall_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 reads as 0, never as a negative time.
  return std::max<std::int64_t>(secs, 0);
}

// now - then without overflow.
std::int64_t rp_since(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  // The subtraction can overflow only when the signs differ, so the comparison tells which end to
  // saturate to: 0 - INT64_MIN gives INT64_MAX.
  if (__builtin_sub_overflow(now, then, &out)) return now > then ? INT64_MAX : INT64_MIN;
  return out;
}

std::optional<std::string> rp_focused(agents_plugin::AppState& state) {
  // The caller gets a copy, so the mutex is free again before any slow call.
  std::lock_guard lock(state.focused_agent_mutex);
  return state.focused_agent;
}

std::vector<ReapEntry> rp_entries(agents_plugin::AppState& state) {
  std::vector<ReapEntry> out;
  // `walk` points into the locked workspace, so the lock must last until the loop ends. The
  // entries own their strings and stay valid when the workspace changes afterwards.
  auto ws = state.store().workspace.lock();
  auto walk = reap_candidates(ws->projects);
  while (auto next = walk.next()) out.push_back(ReapEntry{next->last_active_at, next->agent_id, next->remote});
  return out;
}

// Looks the agent up again by id; none means it left the workspace since the first look.
std::optional<ReapEntry> rp_entry_of(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  auto walk = reap_candidates(ws->projects);
  while (auto next = walk.next())
    if (next->agent_id == agent_id) return ReapEntry{next->last_active_at, next->agent_id, next->remote};
  return std::nullopt;
}

// For ids and error texts in log lines; the event's payload takes the plain id, since the JSON
// serializer does its own escaping.
std::string rp_id(std::string_view id) { return enginelog::value(id); }

// What the first look saw of a row it would reap.
struct Pick {
  // Points into the pass's vector of rows, which must not grow while a Pick is in use.
  const AgentStateRow* row;
  std::int64_t idle_hours;
};

// Step 11: the re-check and the release; the skip reason, or none once reaped.
std::optional<std::string_view> rp_reap_one(agents_plugin::AppState& state, const ReapSeams& seams,
                                            std::int64_t idle_secs, const Pick& pick, ReapTally& tally) {
  const auto started = std::chrono::steady_clock::now();
  const std::string id = rp_id(pick.row->agent_id);
  // Declared before the lock so that it is destroyed after it: the mutex must still exist when
  // `held` unlocks on an early return.
  const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state.gates, pick.row->agent_id);
  std::unique_lock held(*guard, std::try_to_lock);
  if (!held.owns_lock()) return "guard-contended";
  // Read only once the guard is held, so that the decision below rests on what is true while no
  // other holder of the guard is at work on the agent.
  const std::optional<ReapEntry> entry = rp_entry_of(state, pick.row->agent_id);
  if (!entry) return "agent-gone-mid-pass";
  const std::optional<std::string> focused = rp_focused(state);
  const std::optional<cc::ActivityFacts> activity = seams.activity(state, entry->agent_id);
  if (!activity) return "daemon-unavailable";
  const std::int64_t now = seams.now();
  const AgentStateRow fresh = build_state_row(*entry, activity, focused, now);
  // build_state_row always sets a stamp, so the fallback of 0 is never read and `first_had_stamp`
  // is true. `again.state` is a view into `fresh`, which must outlive the check.
  const FreshRow again{fresh.last_activity, 0, fresh.state, fresh.live, fresh.remote, fresh.shell, fresh.on_screen};
  // Any stamp later than the first look's spares the agent, even if it is still past the
  // threshold: with the clock at 1000000, quiet for 172800 s and then for 172795 s moves the stamp
  // from 827200 to 827205.
  if (auto reason = reap_recheck_reason(true, pick.row->last_activity, again, now, idle_secs)) return reason;

  const std::optional<cc::ReleaseOutcome> released = seams.release(state, entry->agent_id);
  // Let go before logging and emitting, so that a spawn of this agent need not wait for them.
  held.unlock();
  if (!released) return "daemon-unavailable";
  // An unconfirmed release counts as skipped and sends no event.
  if (*released == cc::ReleaseOutcome::NotConfirmed) return "release-timeout";

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  applog::info("reap", fmt::format("agent={} idle_h={} surface=chat dur_ms={} escalated=false", id, pick.idle_hours,
                                   ms.count()));
  const boost::json::object payload{{"agentId", pick.row->agent_id}, {"idleHours", pick.idle_hours}};
  // The child is already released here, so a failed emit only warns and the agent still counts as
  // reaped.
  if (auto sent = state.emit("agent:reaped", boost::json::serialize(payload)); !sent)
    applog::warn("reap", fmt::format("agent={} surface=chat failed to emit the reaped event: {}", id,
                                     rp_id(sent.error())));
  ++tally.reaped;
  return std::nullopt;
}

}  // namespace

bool reap_enabled(const std::optional<std::string>& value) {
  if (!value) return true;
  if (*value == "0") return false;
  // Only a text of five characters can spell "false", so others return before the copy is made.
  if (value->size() != 5) return true;
  std::string lower = *value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    // Folds ASCII letters only, independent of the process locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower != "false";
}

IdleThreshold reap_idle_secs(const std::optional<std::string>& raw, bool utf8) {
  if (!raw) return {};
  if (!utf8) return {};
  const std::optional<std::int64_t> value = rp_parse_i64(kit::trim_white_space(*raw));
  // Rejecting values below 1 keeps the threshold positive; row_idle relies on this to leave a row
  // stamped `now` alone.
  if (!value || *value < 1) return IdleThreshold{kDefaultIdleSecs, true};
  return IdleThreshold{*value, false};
}

AgentStateRow build_state_row(const ReapEntry& entry, const std::optional<cc::ActivityFacts>& activity,
                              const std::optional<std::string>& focused, std::int64_t now) {
  AgentStateRow row;
  row.agent_id = entry.agent_id;
  row.remote = entry.remote;
  row.on_screen = focused && *focused == entry.agent_id;
  // With no activity, or none that tells when output last came, the stamp stays at `now`: the idle
  // time is 0 and the agent is left alone.
  row.last_activity = now;
  if (!activity) return row;
  if (activity->since_output) {
    // The age is unsigned and may not fit the signed type; such a value becomes the oldest
    // possible stamp instead of wrapping into the future.
    const std::uint64_t since = *activity->since_output;
    const std::int64_t output_at =
        since > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MIN : rp_since(now, static_cast<std::int64_t>(since));
    // The later of the two wins: at 1000000, output 864000 s ago gives 136000, but a record
    // stamped 999940 makes the agent idle for just 60 s.
    row.last_activity = entry.last_active_at ? std::max(output_at, *entry.last_active_at) : output_at;
  }
  // Busy hides attention when both are set, so such an agent is logged as "busy".
  row.state = activity->busy ? "busy" : activity->attention ? "attention" : "";
  row.live = activity->live;
  row.shell = activity->shell;
  return row;
}

bool row_idle(const AgentStateRow& row, std::int64_t now, std::int64_t idle_secs) {
  // Strictly more: at a threshold of 86400, an idle time of 86400 s is not idle and 86401 s is.
  return rp_since(now, row.last_activity) > idle_secs;
}

ReapSeams app_reap_seams() {
  ReapSeams seams;
  seams.list_tmux = []() -> std::expected<void, std::string> {
    // Only success or failure is passed on; the sessions listed are not used.
    auto listed = tmux::list_sessions_with_state(transport::Transport::local());
    if (!listed) return std::unexpected(listed.error());
    return {};
  };
  seams.activity = [](agents_plugin::AppState& state, std::string_view agent) -> std::optional<cc::ActivityFacts> {
    const cc::ClientPtr client = gui::existing_corrald_for_agent(state, agent);
    // No client yields no activity, which build_state_row turns into a row that is neither live
    // nor idle.
    if (!client) return std::nullopt;
    return client->agent_activity(agent);
  };
  seams.release = [](agents_plugin::AppState& state, std::string_view agent) -> std::optional<cc::ReleaseOutcome> {
    const cc::ClientPtr client = gui::existing_corrald_for_agent(state, agent);
    if (!client) return std::nullopt;
    return gui::release_child_for_relaunch(client, agent);
  };
  seams.now = rp_wall_now;
  return seams;
}

ReapTally reap_idle_agents(agents_plugin::AppState& state) { return reap_idle_agents(state, app_reap_seams()); }

ReapTally reap_idle_agents(agents_plugin::AppState& state, const ReapSeams& seams) {
  if (!reap_enabled(vantory_names::env::var_os("REAP"))) {
    applog::info("reap", "skipped reason=disabled-by-env");
    return {};
  }
  const std::optional<std::string> raw = vantory_names::env::var_os("REAP_IDLE_SECS");
  // `!raw` comes first so that an unset variable is not dereferenced.
  const IdleThreshold threshold = reap_idle_secs(raw, !raw || vantory_names::is_valid_utf8(*raw));
  if (threshold.warn)
    applog::warn("reap", fmt::format("REAP_IDLE_SECS is not a positive integer \u2014 using the {}s default",
                                     kDefaultIdleSecs));
  const std::int64_t idle_secs = threshold.secs;

  const std::vector<ReapEntry> entries = rp_entries(state);
  const std::optional<std::string> focused = rp_focused(state);
  if (auto listed = seams.list_tmux(); !listed) {
    applog::warn("reap", "skipped reason=tmux-read-failed");
    return {};
  }
  // Both loops below use this one reading, so a row cannot become idle between being counted and
  // being walked.
  const std::int64_t now = seams.now();

  std::map<std::string, cc::ActivityFacts, std::less<>> activities;
  for (const ReapEntry& entry : entries)
    if (auto facts = seams.activity(state, entry.agent_id)) activities.insert_or_assign(entry.agent_id, *facts);

  std::vector<AgentStateRow> rows;
  rows.reserve(entries.size());
  for (const ReapEntry& entry : entries) {
    const auto found = activities.find(entry.agent_id);
    rows.push_back(build_state_row(
        entry, found == activities.end() ? std::nullopt : std::optional<cc::ActivityFacts>(found->second), focused,
        now));
  }

  ReapTally tally;
  tally.agents = rows.size();
  for (const AgentStateRow& row : rows)
    if (row_idle(row, now, idle_secs) && !row.remote && row.live && row.state.empty() && !row.shell && !row.on_screen)
      ++tally.candidates;

  for (const AgentStateRow& row : rows) {
    // Whole hours, rounded down: 86401 s gives 24.
    const std::int64_t idle_hours = rp_since(now, row.last_activity) / 3600;
    const auto skip = [&](std::string_view reason) {
      applog::info("reap.skip", fmt::format("agent={} idle_h={} surface=chat reason={}", rp_id(row.agent_id),
                                            idle_hours, reason));
      ++tally.skipped;
    };
    if (!row_idle(row, now, idle_secs)) continue;
    // Tested before `live`, so an idle remote agent is logged even when its child is gone.
    if (row.remote) {
      skip("remote");
      continue;
    }
    // There is no child to release, so the row is passed over without a line or a count.
    if (!row.live) continue;
    if (row.state == "attention") {
      skip("attention");
      continue;
    }
    if (row.state == "busy") {
      skip("busy");
      continue;
    }
    if (row.shell) {
      skip("bg-running");
      continue;
    }
    if (row.on_screen) {
      skip("on-screen");
      continue;
    }
    // rp_reap_one counts a reaped agent itself; here only a returned reason is counted. This line
    // puts `surface` before `idle_h`, the reverse of `skip`, and the tests match both orders.
    if (auto reason = rp_reap_one(state, seams, idle_secs, Pick{&row, idle_hours}, tally)) {
      applog::info("reap.skip", fmt::format("agent={} surface=chat idle_h={} reason={}", rp_id(row.agent_id),
                                            idle_hours, *reason));
      ++tally.skipped;
    }
  }

  // `skipped` is tested too because a pass may have no candidates and still have spared an agent,
  // such as a remote one.
  if (tally.candidates != 0 || tally.skipped != 0)
    applog::info("reap.pass", fmt::format("agents={} candidates={} reaped={} escalated={} skipped={} idle_secs={} "
                                          "dry_run=false",
                                          tally.agents, tally.candidates, tally.reaped, tally.escalated, tally.skipped,
                                          idle_secs));
  return tally;
}

}  // namespace idle_reap
