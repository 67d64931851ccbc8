// How the plug-in attaches the engines of the other installation as peers of
// its local client: one attach routine, installed with the local engine's
// services at start-up and used both by the client's own peer retries and by
// a spawn that must see the peers' children now.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace new_thread {

class PeerEngines {
 public:
  using Attach = std::function<void(const corrald_client::ClientPtr& primary)>;

  void set(Attach attach) {
    const std::lock_guard lock(mutex_);
    attach_ = std::move(attach);
  }
  // Probes and attaches the peers of `primary`; nothing before `set`. Blocks
  // for the probes; the attach runs outside the lock.
  void attach(const corrald_client::ClientPtr& primary) const {
    Attach attach;
    {
      const std::lock_guard lock(mutex_);
      attach = attach_;
    }
    if (attach) attach(primary);
  }

 private:
  mutable std::mutex mutex_;  // a leaf; guards attach_
  Attach attach_;
};

}  // namespace new_thread
