// The permission gate of every agent and the set of agents whose permission
// change is pending. The gates are the send book's (`corrald_client::SendBook`:
// the engine client's send effects take the same ones); the pending set lives
// here. One per application, in the plug-in's state (`AppState::permissions`).
//
// Lock order: an agent's gate comes first wherever it is taken; the gates'
// map mutex and `pending_mutex_` are leaves, each held for one map or set
// operation only. A gate is never removed: an agent id keeps its gate for the
// whole run, and every holder keeps it alive.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"

namespace gui {

class PermissionSession {
 public:
  explicit PermissionSession(corrald_client::SendBook& book) : book_(book) {}
  PermissionSession(const PermissionSession&) = delete;
  PermissionSession& operator=(const PermissionSession&) = delete;

  // The agent's gate, created on first use; the caller locks it and holds it
  // for as long as its operation needs.
  std::shared_ptr<std::mutex> gate(std::string_view agent) { return book_.gate(agent); }

  // on: marks the agent pending; off: clears the mark (an absent one stays absent).
  void set_pending(std::string_view agent, bool on) {
    std::lock_guard lock(pending_mutex_);
    if (on) {
      pending_.emplace(agent);
    } else if (auto it = pending_.find(agent); it != pending_.end()) {
      pending_.erase(it);
    }
  }
  bool is_pending(std::string_view agent) const {
    std::lock_guard lock(pending_mutex_);
    return pending_.contains(agent);
  }

 private:
  corrald_client::SendBook& book_;     // the plug-in state's; outlives this
  mutable std::mutex pending_mutex_;   // a leaf; guards pending_
  std::set<std::string, std::less<>> pending_;
};

}  // namespace gui
