// One reconnect probe per agent: the probe command holds a ReattachFlight for
// the rest of its probe, and a second probe of the same agent finds it there.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tmux {

// The plug-in state's agents whose reconnect probe is in flight.
struct ReattachSet {
  std::mutex mutex;            // a leaf; guards agents
  std::set<std::string> agents;
};

// Holds `agent_id` in the set from `begin` until it is dropped. Not
// copyable; the set must outlive it.
class ReattachFlight {
 public:
  // The guard, once the agent is added; none when a probe of it already flies.
  static std::optional<ReattachFlight> begin(ReattachSet& set, std::string agent_id);

  ReattachFlight(ReattachFlight&& other) noexcept;
  ReattachFlight& operator=(ReattachFlight&&) = delete;
  ReattachFlight(const ReattachFlight&) = delete;
  ReattachFlight& operator=(const ReattachFlight&) = delete;
  // Removes the agent id from the set (nothing when it is no longer there).
  ~ReattachFlight();

 private:
  ReattachFlight(ReattachSet& set, std::string agent_id) : set_(&set), agent_id_(std::move(agent_id)) {}
  ReattachSet* set_;       // null once moved from
  std::string agent_id_;
};

}  // namespace tmux
