// What the application knows about the tailnet between refreshes, and the
// turning of each status reading into one fact per workspace host: the log
// lines of what changed, whether the page must hear of it, and which hosts'
// engine clients to wake because they just became reachable.
//
// Lock order: the refresh lock (held across one refresh's ssh and tailscale
// runs, or one freshness check), then the state mutex (short copies and the
// commit). The kick mutex and the state-poll mutex are leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/reading.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/tailnet.hpp"

namespace tailnet {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One workspace host as the matching sees it.
struct HostEntry {
  std::string id;
  std::string alias;
  bool operator==(const HostEntry&) const = default;
};

// A reading as the commit takes it: not installed, failed with its reason
// (a parse failure is "unparsed"), or the parsed status.
using StatusReading = std::variant<NotInstalled, ReadFailed, ParsedStatus>;

struct CommitResult {
  std::vector<std::pair<std::string, std::string>> wake;  // (host id, reason word)
  std::vector<std::string> log_lines;                     // whole lines, printed by apply
  TailnetSnapshot snapshot;
  bool changed = false;  // the page has not seen these facts yet
};

// Wakes the refresh loop early. A kick while no one waits stays set, so the
// next wait ends at once.
class RefreshKick {
 public:
  void kick();
  // Waits until kicked, `deadline` or a stop request; clears the flag.
  // True when it was kicked.
  bool wait_until(Instant deadline, std::stop_token stop);

 private:
  std::mutex mutex_;  // a leaf; guards kicked_
  std::condition_variable_any changed_;
  bool kicked_ = false;
};

// When the page last polled the application's state. The state poll records
// each poll here; a poll after a quiet spell kicks the refresh loop.
class StatePolls {
 public:
  explicit StatePolls(RefreshKick& kick) : kick_(kick) {}
  // Records a poll at `now` and kicks when there was none before or the
  // previous one is `quiet` or more old.
  void note(Instant now, std::chrono::milliseconds quiet = std::chrono::seconds(15));
  std::optional<Instant> last() const;

 private:
  RefreshKick& kick_;
  mutable std::mutex mutex_;  // a leaf; guards last_
  std::optional<Instant> last_;
};

class TailnetState {
 public:
  RefreshKick kick;
  StatePolls polls{kick};
  // Held around each refresh, so that the loop and the command never refresh together.
  std::mutex refresh_lock;

  // The current snapshot when it was committed less than `within` before
  // `now` (or `now` is before the commit).
  std::optional<TailnetSnapshot> fresh(Instant now, std::chrono::milliseconds within = std::chrono::seconds(2)) const;

  // Turns one reading into facts, log lines and wakes (see the header comment).
  CommitResult commit(Instant now, const std::vector<HostEntry>& hosts, std::map<std::string, std::string> resolved,
                      const StatusReading& reading, std::int64_t now_ms);

  // The SSH host names resolved so far, by alias.
  std::map<std::string, std::string> resolved_names() const;

 private:
  using SelfLine = std::tuple<SelfState, bool, std::optional<std::uint32_t>>;
  struct Current {
    TailnetSnapshot snapshot;
    Instant at;
  };
  mutable std::mutex mutex_;  // guards everything below
  std::optional<std::string> last_read_failure_;
  std::set<std::string> ever_matched_;
  std::map<std::string, std::string> resolved_names_;
  std::map<std::string, std::pair<std::string, std::string>> logged_facts_;
  std::optional<Current> current_;
  std::optional<TailnetSnapshot> emitted_;
  std::optional<SelfLine> logged_self_;
};

// The fact of one host for a target name (the resolved host name or the
// alias) against the node list (none: no list).
HostReach host_fact(std::string_view target, const std::optional<std::vector<Peer>>& nodes, bool matched_before,
                    bool* matched);

}  // namespace tailnet
