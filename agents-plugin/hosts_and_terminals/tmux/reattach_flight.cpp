/*
 * Claims an agent id in a shared set under its mutex and gives it back on destruction; a move
 * hands that duty on.
 */
#include "agents-plugin/hosts_and_terminals/tmux/reattach_flight.hpp"

#include <utility>

namespace tmux {

std::optional<ReattachFlight> ReattachFlight::begin(ReattachSet& set, std::string agent_id) {
  std::lock_guard lock(set.mutex);
  if (!set.agents.insert(agent_id).second) return std::nullopt;
  // The temporary dies while the lock is held; its emptied set_ keeps its destructor from locking
  // the mutex again.
  return ReattachFlight(set, std::move(agent_id));
}

ReattachFlight::ReattachFlight(ReattachFlight&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), agent_id_(std::move(other.agent_id_)) {}

ReattachFlight::~ReattachFlight() {
  if (set_ == nullptr) return;
  std::lock_guard lock(set_->mutex);
  set_->agents.erase(agent_id_);
}

}  // namespace tmux
