/*
 * A refresh gathers the aliases' host names and one status reading, commits them to the shared
 * TailnetState and returns what apply is to announce. The background loop and the status command
 * both come through here, each holding state.refresh_lock for the refresh and letting go of it
 * before apply. While no poll is recent and no engine client needs a link, the loop only checks at
 * each wake and runs no program.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace tailnet {

namespace {

std::string rf_unknown_view(std::int64_t now_ms) {
  TailnetSnapshot view;
  view.self.state = SelfState::unknown;
  view.read_at_ms = now_ms;
  return view_json(view);
}

// Equal sizes with every id present mean the same set, so an added host and a removed one both
// make a cached reading unfit.
bool rf_covers(const TailnetSnapshot& snapshot, const std::vector<HostEntry>& hosts) {
  if (snapshot.hosts.size() != hosts.size()) return false;
  for (const HostEntry& host : hosts)
    if (!snapshot.hosts.contains(host.id)) return false;
  return true;
}

}  // namespace

Runners real_runners(const RunLimits& limits) {
  Runners r;
  // limits is copied into both closures, as the runners outlive the argument.
  r.resolve = [limits](std::string_view alias) { return resolve_hostname_via_ssh(alias, limits); };
  r.read = [limits] { return read_status_from_cli(limits); };
  return r;
}

std::int64_t wall_ms() {
  // system_clock counts in a 64-bit unit no coarser than milliseconds: the
  // millisecond count always fits, so only times before the epoch need care.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(ms.count(), 0);
}

CommitResult refresh(TailnetState& state, const std::vector<HostEntry>& hosts, std::int64_t now_ms,
                     const Runners& runners, Instant now) {
  const std::map<std::string, std::string> cached = state.resolved_names();
  // An alias that fails to resolve gets no entry and is asked again next time. Only the names
  // gathered here go to commit, so a removed host's name drops out of the cache.
  std::map<std::string, std::string> names;
  for (const HostEntry& host : hosts) {
    if (names.contains(host.alias)) continue;
    if (const auto hit = cached.find(host.alias); hit != cached.end()) {
      names.emplace(host.alias, hit->second);
    } else if (auto name = runners.resolve(host.alias)) {
      names.emplace(host.alias, std::move(*name));
    }
  }
  StatusReading reading = NotInstalled{};
  ReadOutcome outcome = runners.read();
  if (auto* failed = std::get_if<ReadFailed>(&outcome)) {
    reading = std::move(*failed);
  } else if (auto* text = std::get_if<StatusText>(&outcome)) {
    auto parsed = parse_status(text->text, now_ms);
    if (parsed) reading = std::move(*parsed);
    else reading = ReadFailed{std::move(parsed.error())};
  }
  return state.commit(now, hosts, std::move(names), reading, now_ms);
}

std::string view_json(const TailnetSnapshot& snapshot) {
  std::string out;
  write_snapshot(out, snapshot);
  return out;
}

void apply(Surroundings& app, const CommitResult& result) {
  for (const std::string& line : result.log_lines) enginelog::write_line(line);
  if (result.changed) {
    // A failed emit is only logged; the wakes below depend neither on it nor on changed.
    if (auto sent = app.emit("agents:tailnet", view_json(result.snapshot)); !sent)
      applog::warn("tailnet.emit_failed", "err=" + sent.error());
  }
  for (const auto& [host, reason] : result.wake) app.wake(host, reason);
}

void run_refresh_loop(TailnetState& state, Surroundings& app, const LoopParams& params, std::stop_token stop) {
  bool parked = false;
  while (!stop.stop_requested()) {
    state.kick.wait_until(Clock::now() + params.period, stop);
    // A stop also ends the wait, and no refresh may start then. One already running is not cut
    // short.
    if (stop.stop_requested()) return;
    const auto polled = state.polls.last();
    const Instant now = Clock::now();
    const bool consumer = polled && (*polled > now || now - *polled < params.consumer);
    const bool reconnect = app.reconnect_needed();
    if (!consumer && !reconnect) {
      // Only the change to parked is logged, not each idle pass.
      if (!parked) applog::info("tailnet.refresh", "state=parked");
      parked = true;
      continue;
    }
    if (parked)
      applog::info("tailnet.refresh", fmt::format("state=resumed consumer={} reconnect={}", consumer, reconnect));
    const std::vector<HostEntry> hosts = app.hosts();
    if (!hosts.empty()) {
      CommitResult result;
      {
        std::lock_guard lock(state.refresh_lock);
        result = refresh(state, hosts, wall_ms(), params.runners);
      }
      apply(app, result);
    }
    parked = false;
  }
}

std::string host_tailnet_status_blocking(TailnetState& state, Surroundings& app, const Runners& runners,
                                         std::chrono::milliseconds fresh_for) {
  const std::vector<HostEntry> hosts = app.hosts();
  if (hosts.empty()) return rf_unknown_view(wall_ms());
  CommitResult result;
  {
    std::lock_guard lock(state.refresh_lock);
    // Checked under the lock, so a caller that waited for another's refresh can use that reading
    // and run nothing itself. The early return skips apply, since whoever made the reading hands
    // it on.
    if (auto cached = state.fresh(Clock::now(), fresh_for); cached && rf_covers(*cached, hosts))
      return view_json(*cached);
    result = refresh(state, hosts, wall_ms(), runners);
  }
  apply(app, result);
  return view_json(result.snapshot);
}

}  // namespace tailnet
