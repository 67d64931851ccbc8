/*
 * Brings agents that still run an older CLI onto a device's new version by releasing and
 * respawning them while they are idle. hand_off stores the wanted version under a key, and
 * stale_restart_rounds works on that key in rounds until its entry is gone. Each round reads the
 * target anew, compares it with what the daemon's /ready reports, restarts idle stale agents and
 * lets next_round decide whether to go on. Both sides meet in the targets map, under its mutex.
 * The loop exists once keyed by device and once keyed by harness and device, on common helpers.
 */
#include "agents-plugin/providers/claude/claude_cli/restarts.hpp"

#include <fmt/format.h>

#include <set>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/reader.hpp"

namespace claude_cli {

namespace {

// Any value other than 0 and 1 reads as a timeout.
std::string_view release_word(std::uint8_t outcome) {
  return outcome == 0 ? "not-running" : outcome == 1 ? "released" : "timeout";
}

using Clock = std::chrono::steady_clock;

// True when the key had no entry, which tells the caller that no worker is serving it. Check and
// store share one lock with the removal in next_round, so a new version is either seen by the
// running worker or reported as fresh. With 2.0.12 under way, handing off 2.0.14 returns false and
// the worker picks it up. The stored version is replaced without comparing the two.
template <class Targets, class Key>
bool hand_off_in(Targets& targets, const Key& key, const CliVersion& version) {
  std::lock_guard lock(targets.mutex);
  const bool fresh = !targets.targets.contains(key);
  targets.targets.insert_or_assign(key, version);
  return fresh;
}

// The key's target now; none once the entry went (the worker ends).
template <class Targets, class Key>
std::optional<CliVersion> target_of(Targets& targets, const Key& key) {
  std::lock_guard lock(targets.mutex);
  const auto it = targets.targets.find(key);
  if (it == targets.targets.end()) return std::nullopt;
  // A copy, so the round can go on using it after the lock is let go.
  return it->second;
}

// What a round's end decides, with the three log lines the worker writes.
struct RoundLogs {
  // next_round calls gave_up and done while it holds the targets' mutex, so neither may touch the
  // targets; deferred runs without it.
  std::function<void()> deferred, gave_up, done;
};

// True when the worker goes on with another round. Waits between rounds
// while stale agents are busy; otherwise removes the entry once it still
// holds this round's target (or the worker's time is up) and ends.
template <class Targets, class Key>
bool next_round(Targets& targets, const Key& key, const CliVersion& target, std::size_t busy, std::size_t restarts,
                Clock::time_point deadline, const RestartSeams& seams, const RoundLogs& logs) {
  // Taken once, so that the checks below agree even if the deadline passes in between.
  const bool expired = Clock::now() >= deadline;
  if (busy > 0 && !expired) {
    logs.deferred();
    // The wait runs without the mutex, so hand_off can store a newer target meanwhile. A false
    // result ends the worker at once, whatever target the entry holds by then.
    if (seams.wait(seams.round_wait)) return true;
    std::lock_guard lock(targets.mutex);
    targets.targets.erase(key);
    return false;
  }
  std::lock_guard lock(targets.mutex);
  const auto it = targets.targets.find(key);
  // Comparing and erasing under one lock keeps a target from getting lost: if this round worked on
  // 2.0.12 and the entry now says 2.0.14, it stays and another round follows.
  if ((it != targets.targets.end() && it->second == target) || expired) {
    targets.targets.erase(key);
    // A worker that found nothing to restart ends without a log line.
    if (expired && busy > 0) {
      logs.gave_up();
    } else if (restarts > 0) {
      logs.done();
    }
    return false;
  }
  // A newer target came meanwhile (the next round takes it), or the entry
  // went (the next round ends).
  return true;
}

}  // namespace

// No value means that the body could not be used, while an empty map is a valid answer with no
// children; the rounds retry on the former. A child that is not an object or has no string agentId
// is skipped without spoiling the others.
std::optional<ReadyMap> parse_ready_children(std::string_view body) {
  const auto doc = corrald_client::parse_json_body(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* children = doc->as_object().if_contains("children");
  if (children == nullptr || !children->is_array()) return std::nullopt;
  ReadyMap out;
  for (const json::Value& child : children->as_array()) {
    if (!child.is_object()) continue;
    const auto& o = child.as_object();
    const auto* id = o.if_contains("agentId");
    if (id == nullptr || !id->is_string()) continue;
    ReadyChild entry;
    // A missing or wrongly typed field leaves the default in place. A child without a version is
    // never restarted, as there is nothing to compare.
    if (const auto* busy = o.if_contains("busy"); busy != nullptr && busy->is_bool()) entry.busy = busy->as_bool();
    if (const auto* v = o.if_contains("cliVersion"); v != nullptr && v->is_string()) {
      entry.version = std::string(v->as_string());
    }
    // If an agentId comes twice, the later entry wins.
    out.insert_or_assign(std::string(id->as_string()), std::move(entry));
  }
  return out;
}

std::optional<ReadyMap> ready_children(const corrald_client::CorraldClient& client) {
  corrald_client::Endpoint endpoint = client.endpoint;
  // The local port is looked up anew on each call and may not be known yet; that gives no value,
  // just like a failed request.
  if (endpoint.is_local()) {
    const auto port = client.port.copy();
    if (!port) return std::nullopt;
    endpoint = corrald_client::Endpoint::local(*port);
  }
  const auto response = corrald_client::http_get_local(endpoint, "/ready", corrald_client::kProbeTimeout);
  if (!response) return std::nullopt;
  return parse_ready_children(response->body);
}

// The first match names the reason, so an agent with both a turn and a shell under way reports
// "turn". No value means idle as far as this client knows; the daemon's own busy flag is checked
// separately by the rounds.
std::optional<std::string_view> busy_reason(const corrald_client::CorraldClient& client, std::string_view agent) {
  if (client.turns.with([&](const corrald_client::IdSet& set) { return set.contains(agent); })) return "turn";
  if (client.workflow_running(agent)) return "workflow";
  if (client.task_running(agent)) return "task";
  if (client.shell_running(agent)) return "shell";
  return std::nullopt;
}

// Gives (project id, agent id) pairs in workspace order. An empty host_id matches only agents that
// have none, as two empty optionals compare equal.
std::vector<std::pair<std::string, std::string>> device_agents(const workspace::Workspace& workspace,
                                                               const std::optional<std::string>& host_id,
                                                               workspace::AgentKind harness) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const workspace::Project& project : workspace.projects) {
    for (const workspace::Agent& agent : project.agents) {
      if (agent.kind != harness || agent.host_id != host_id) continue;
      out.emplace_back(project.id, agent.id);
    }
  }
  return out;
}

bool hand_off(RestartTargets& targets, const std::string& key, const CliVersion& version) {
  return hand_off_in(targets, key, version);
}

// Blocks its thread until the key's entry is gone, waiting included.
void stale_restart_rounds(RestartTargets& targets, const std::string& key, const RestartSeams& seams) {
  // Set once for the worker's whole life; a newer target does not extend it.
  const auto deadline = Clock::now() + seams.lifetime;
  const std::string device = enginelog::value(key);
  // Holds agent ids alone, so this worker releases an agent at most once, whatever targets come
  // by.
  std::set<std::string> restarted_set;
  std::set<std::string> ineffective;
  std::size_t restarts = 0;
  for (;;) {
    const std::optional<CliVersion> current = target_of(targets, key);
    if (!current) return;
    const CliVersion& target = *current;
    std::size_t busy = 0;
    const std::vector<Candidate> kept = seams.live_agents();
    if (!kept.empty()) {
      // One client answers for the whole round, so live_agents must return agents that share it.
      const corrald_client::ClientPtr& client = kept.front().client;
      const std::optional<ReadyMap> ready = seams.ready(client);
      if (!ready) {
        applog::warn("claude_cli.restart_wait",
                     fmt::format("device={} agents={} reason=ready_unreadable", device, kept.size()));
        // Without an answer nobody can be judged, so all count as busy and the round is retried
        // until the deadline.
        busy = kept.size();
      } else {
        for (const Candidate& c : kept) {
          const std::optional<std::string_view> reason = seams.busy(client, c.agent_id);
          const auto it = ready->find(c.agent_id);
          // An agent the daemon does not list, or lists without a version, is passed over and does
          // not keep the worker going.
          if (it == ready->end() || !it->second.version) continue;
          const auto running = CliVersion::parse(*it->second.version);
          if (!running || *running >= target) continue;
          const std::string agent = enginelog::value(c.agent_id);
          // Either side can hold a restart back: the client's reason is logged when it has one,
          // otherwise "daemon" for the flag from /ready.
          if (reason || it->second.busy) {
            applog::debug("claude_cli.restart_wait",
                          fmt::format("device={} agent={} reason={}", device, agent, reason.value_or("daemon")));
            ++busy;
            continue;
          }
          if (ineffective.contains(c.agent_id)) continue;
          // Released in an earlier round and still old: this is warned about once, after which
          // `ineffective` keeps it quiet. It is not counted as busy, so it cannot prolong the
          // rounds.
          if (restarted_set.contains(c.agent_id)) {
            applog::warn("claude_cli.restart_ineffective",
                         fmt::format("device={} agent={} running={} target={}", device, agent,
                                     enginelog::value(*it->second.version), target.text()));
            ineffective.insert(c.agent_id);
            continue;
          }
          // Noted before the release, so an attempt that times out counts as well and is not
          // repeated.
          restarted_set.insert(c.agent_id);
          const std::uint8_t outcome = seams.release(c);
          applog::info("claude_cli.restart", fmt::format("device={} agent={} from={} to={} release={}", device, agent,
                                                         enginelog::value(*it->second.version), target.text(),
                                                         release_word(outcome)));
          // Respawns only what was really released; the restart count below grows with every
          // attempt, whatever its outcome.
          if (outcome == 1) seams.respawn(c, outcome);
          ++restarts;
        }
      }
    }
    const RoundLogs logs{
        [&] {
          applog::info("claude_cli.restart_deferred",
                       fmt::format("device={} busy={} restarted={}", device, busy, restarts));
        },
        [&] {
          applog::warn("claude_cli.restart_gave_up",
                       fmt::format("device={} busy={} restarted={}", device, busy, restarts));
        },
        [&] {
          applog::info("claude_cli.restart_done",
                       fmt::format("device={} version={} restarted={}", device, target.text(), restarts));
        }};
    // With no busy agent left and the target unchanged, the worker ends right after its restarts.
    // A restarted agent is looked at again only when another one was busy or a newer target came
    // in.
    if (!next_round(targets, key, target, busy, restarts, deadline, seams, logs)) return;
  }
}

}  // namespace claude_cli

namespace cli_converge {

using claude_cli::Candidate;
using claude_cli::CliVersion;
using claude_cli::ReadyMap;

// The key is (harness, device), so two harnesses on one device have separate targets.
bool hand_off(RestartTargets& targets, const std::pair<std::string, std::string>& key, const CliVersion& version) {
  return claude_cli::hand_off_in(targets, key, version);
}

void stale_restart_rounds(RestartTargets& targets, const std::pair<std::string, std::string>& key,
                          const claude_cli::RestartSeams& seams) {
  const auto deadline = claude_cli::Clock::now() + seams.lifetime;
  const std::string harness = enginelog::value(key.first);
  const std::string device = enginelog::value(key.second);
  std::set<std::pair<std::string, std::string>> restarted_set;
  std::set<std::pair<std::string, std::string>> ineffective;
  std::size_t restarted = 0;
  for (;;) {
    const std::optional<CliVersion> current = claude_cli::target_of(targets, key);
    if (!current) return;
    const CliVersion& target = *current;
    const std::string target_text = target.text();
    std::size_t busy = 0;
    const std::vector<Candidate> kept = seams.live_agents();
    if (!kept.empty()) {
      const corrald_client::ClientPtr& client = kept.front().client;
      const std::optional<ReadyMap> ready = seams.ready(client);
      if (!ready) {
        applog::warn("cli_converge.restart_wait", fmt::format("harness={} device={} agents={} reason=ready_unreadable",
                                                              harness, device, kept.size()));
        busy = kept.size();
      } else {
        for (const Candidate& c : kept) {
          const auto it = ready->find(c.agent_id);
          // The client is asked only when the daemon does not already report the agent as busy.
          const bool is_busy = (it != ready->end() && it->second.busy) || seams.busy(client, c.agent_id).has_value();
          if (it == ready->end() || !it->second.version) continue;
          const auto running = CliVersion::parse(*it->second.version);
          if (!running || !(*running < target)) continue;
          const std::string agent = enginelog::value(c.agent_id);
          if (is_busy) {
            applog::debug("cli_converge.restart_wait",
                          fmt::format("harness={} device={} agent={} reason=busy", harness, device, agent));
            ++busy;
            continue;
          }
          // The target is part of the entry, so an agent restarted for 2.0.12 may be restarted
          // again once 2.0.14 becomes the target, but not twice for the same version.
          const std::pair<std::string, std::string> pair{c.agent_id, target_text};
          if (ineffective.contains(pair)) continue;
          if (restarted_set.contains(pair)) {
            applog::warn("cli_converge.restart_ineffective",
                         fmt::format("harness={} device={} agent={} running={} target={}", harness, device, agent,
                                     enginelog::value(*it->second.version), target_text));
            ineffective.insert(pair);
            continue;
          }
          restarted_set.insert(pair);
          const std::uint8_t outcome = seams.release(c);
          applog::info("cli_converge.restart",
                       fmt::format("harness={} device={} agent={} from={} to={} release={}", harness, device, agent,
                                   enginelog::value(*it->second.version), target_text,
                                   claude_cli::release_word(outcome)));
          // Called after every release, with the outcome passed along, so the seam itself has to
          // tell a released agent from one that was not running or timed out.
          seams.respawn(c, outcome);
          ++restarted;
        }
      }
    }
    const claude_cli::RoundLogs logs{
        [&] {
          applog::info("cli_converge.restart_deferred",
                       fmt::format("harness={} device={} busy={} restarted={}", harness, device, busy, restarted));
        },
        [&] {
          applog::warn("cli_converge.restart_gave_up",
                       fmt::format("harness={} device={} busy={} restarted={}", harness, device, busy, restarted));
        },
        [&] {
          applog::info("cli_converge.restart_done", fmt::format("harness={} device={} version={} restarted={}",
                                                                harness, device, target_text, restarted));
        }};
    if (!claude_cli::next_round(targets, key, target, busy, restarted, deadline, seams, logs)) return;
  }
}

}  // namespace cli_converge
