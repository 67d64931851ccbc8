/*
 * Merges local and remote tmux sessions into one list and updates the per-host tables in
 * state.poll that steer later polls. Hosts still in back-off contribute cached sessions; the
 * others are queried in parallel with no table lock held, and their answers are then folded into
 * the cache, health and reap tables. Reaps of degraded masters start once those locks are
 * released, and the merged list goes to the stash last. Where the table locks nest, the order is
 * cache, health, reaps.
 */
#include "agents-plugin/agents/hosts/state_poll/poll.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/hosts/state_poll/stash.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace state_poll {

namespace {

using HostAnswer = std::pair<Clock::duration, std::expected<tmux::HostPoll, std::string>>;

std::int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool log_poll() { return std::getenv("VANTORY_LOG_POLL") != nullptr; }

// Every polled host's answer, the queries all running at once.
std::vector<HostAnswer> query_hosts(const std::vector<transport::HostConn>& hosts, const tmux::HostPollBudget& budget) {
  // Sized up front so that each thread writes its own slot without a mutex, and answers[i] stays
  // matched to hosts[i].
  std::vector<HostAnswer> answers(hosts.size());
  std::vector<std::thread> threads;
  threads.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    threads.emplace_back([&answers, i, box = transport::Transport::ssh(hosts[i].alias, hosts[i].control_path), budget] {
      // An exception leaving a thread's function would end the process, so it becomes a failed
      // answer for this one host.
      try {
        answers[i] = tmux::poll_host(box, budget);
      } catch (...) {
        answers[i] = {Clock::duration{}, std::unexpected(std::string("host poll thread panicked"))};
      }
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

}  // namespace

std::chrono::milliseconds failure_backoff(std::uint32_t failures) {
  if (failures <= 1) return std::chrono::seconds(5);
  if (failures >= 4) return std::chrono::seconds(30);
  // Reached for 2 and 3 failures alone: 5 << 1 gives 10 s and 5 << 2 gives 20 s. The cut at 4 also
  // keeps large counts from overflowing the shift.
  return std::chrono::seconds(5 << (failures - 1));
}

std::vector<transport::HostConn> distinct_remote_hosts(const workspace::Workspace& workspace) {
  std::vector<transport::HostConn> hosts;
  std::set<std::string, std::less<>> seen;
  for (const auto& project : workspace.projects) {
    for (const auto& agent : project.agents) {
      if (!agent.host_id || !seen.insert(*agent.host_id).second) continue;
      const auto record = std::ranges::find(workspace.hosts, *agent.host_id, &workspace::Host::id);
      if (record == workspace.hosts.end()) continue;
      if (auto conn = transport::host_conn(*record)) hosts.push_back(std::move(*conn));
    }
  }
  return hosts;
}

std::expected<std::vector<tmux::SessionState>, std::string> poll_states(agents_plugin::AppState& state,
                                                                        const PollOptions& options) {
  // Runs first, so a failure here returns before a host is asked or a table is changed.
  auto local = tmux::list_sessions_with_state(transport::Transport::local());
  if (!local) return std::unexpected(local.error());
  std::vector<tmux::SessionState> result = std::move(*local);

  std::vector<transport::HostConn> hosts;
  {
    // Held just long enough to copy the connection facts, so slow hosts do not block other users
    // of the workspace.
    auto ws = state.store().workspace.lock();
    hosts = distinct_remote_hosts(*ws);
  }

  PollTables& t = state.poll;
  if (!hosts.empty()) {
    std::vector<transport::HostConn> polled;
    std::vector<std::string> skipped;
    {
      const auto now = options.now();
      std::lock_guard lock(t.health_mutex);
      for (auto& host : hosts) {
        auto it = t.poll_health.find(host.id);
        // The comparison is strict: a host that failed with a 5 s back-off is skipped at 4.999 s
        // and queried again at 5 s.
        if (it != t.poll_health.end() && it->second.until > now) {
          skipped.push_back(host.id);
        } else {
          polled.push_back(host);
        }
      }
    }
    {
      std::lock_guard lock(t.cache_mutex);
      for (const auto& id : skipped) {
        if (auto it = t.poll_cache.find(id); it != t.poll_cache.end())
          result.insert(result.end(), it->second.begin(), it->second.end());
      }
    }
    if (!polled.empty()) {
      auto answers = query_hosts(polled, options.budget);
      std::vector<transport::HostConn> to_reap;
      {
        std::lock_guard cache(t.cache_mutex);
        std::lock_guard health(t.health_mutex);
        // Read again after the queries, so a back-off counts from when the answers are in and not
        // from the start of the poll.
        const auto now = options.now();
        const bool verbose = log_poll();
        for (std::size_t i = 0; i < polled.size(); ++i) {
          const auto& host = polled[i];
          auto& [elapsed, answer] = answers[i];
          if (!answer) {
            auto it = t.poll_health.find(host.id);
            // A record left by empty answers holds 0 failures, so the first failure after it
            // counts as 1, the same as with no record.
            const std::uint32_t failures = it == t.poll_health.end() ? 1 : it->second.failures + 1;
            const auto backoff = failure_backoff(failures);
            t.poll_health[host.id] = PollHealth{now + backoff, failures, 0};
            std::vector<tmux::SessionState> stale;
            // Copied, not moved: the cache must stay filled to stand in again at the next failure.
            if (auto c = t.poll_cache.find(host.id); c != t.poll_cache.end()) stale = c->second;
            applog::warn("state_poll",
                         fmt::format("host_id={} poll failed, using last-known cache stale_count={} failures={} "
                                     "dur_ms={} backoff_ms={} err={}",
                                     host.id, stale.size(), failures, whole_ms(elapsed), backoff.count(),
                                     answer.error()));
            result.insert(result.end(), stale.begin(), stale.end());
            continue;
          }
          if (answer->master_degraded) {
            std::lock_guard reaps(t.reaps_mutex);
            const auto fresh = options.now();
            auto stamp = t.master_reaps.find(host.id);
            // With 60 s spacing, a stamp at 0 s blocks a reap at 20 s and allows one at 60 s. The
            // stamp is set even if the master is later kept for another instance.
            if (stamp == t.master_reaps.end() || fresh - stamp->second >= options.reap_spacing) {
              t.master_reaps[host.id] = fresh;
              to_reap.push_back(host);
            }
          }
          if (verbose)
            applog::info("state_poll", fmt::format("host_id={} sessions={} dur_ms={} (one ssh per host per tick)",
                                                   host.id, answer->sessions.size(), whole_ms(elapsed)));
          result.insert(result.end(), answer->sessions.begin(), answer->sessions.end());
          // Read before the next line moves the sessions out, after which the vector's contents
          // can't be relied on.
          const bool empty = answer->sessions.empty();
          t.poll_cache[host.id] = std::move(answer->sessions);
          if (!empty) {
            t.poll_health.erase(host.id);
          } else {
            auto it = t.poll_health.find(host.id);
            std::uint32_t polls = it == t.poll_health.end() ? 0 : it->second.empty_polls;
            // Stops at the maximum, since wrapping to 0 would take an idle host out of its 30 s
            // pauses.
            if (polls != UINT32_MAX) ++polls;
            // Empty answers 1 to 4 set the end to `now`, so the next poll asks again; from the
            // fifth on the host rests 30 s. Any failure count is cleared, because the host did
            // answer.
            t.poll_health[host.id] = PollHealth{polls >= 5 ? now + std::chrono::seconds(30) : now, 0, polls};
          }
        }
      }
      // The instances are read and the reap starts its own thread with no
      // table lock held. While another instance rides on the master the reap
      // would only keep it: neither a thread nor a line until they change.
      const std::optional<host_links::MastersShared> shared =
          to_reap.empty() ? std::nullopt : host_links::masters_shared(state);
      for (const auto& host : to_reap) {
        if (shared) {
          bool changed = false;
          {
            std::lock_guard reaps(t.reaps_mutex);
            auto [kept, fresh] = t.masters_kept.try_emplace(host.id, shared->fields);
            // True for a host not yet noted or when the instances' fields differ from the last
            // ones, so an unchanged situation is logged once.
            changed = fresh || kept->second != shared->fields;
            kept->second = shared->fields;
          }
          if (changed) host_links::log_degraded_master_kept(host.id, *shared);
          continue;
        }
        {
          std::lock_guard reaps(t.reaps_mutex);
          // Forgotten once the master is no longer shared, so that later sharing is logged again
          // even with the same fields.
          t.masters_kept.erase(host.id);
        }
        applog::warn("master_degraded",
                     fmt::format("host_id={} ssh fell back off the ControlMaster (re-authenticating per op); "
                                 "reaping it unless another instance rides on it",
                                 host.id));
        try {
          // `host` is captured by copy because the thread can outlive `to_reap`. A thread that
          // can't start is logged below, and the poll still returns its sessions.
          state.own_thread([&state, host](std::stop_token) { host_links::reap_degraded_master(state, host); });
        } catch (const std::system_error& e) {
          applog::warn("master_degraded", fmt::format("host_id={} reap not started: {}", host.id, e.what()));
        }
      }
    }
  }

  persist_polled_sessions(state, result);
  return result;
}

}  // namespace state_poll
