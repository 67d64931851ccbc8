/*
 * Registering puts a shared latch in the map; a wait copies that pointer out before blocking, so
 * it stays with the launch it found.
 */
#include "agents-plugin/agents/state/new_thread/settle.hpp"

namespace new_thread {

void Latch::settle() {
  {
    // Changing the flag under the mutex keeps a waiter between its check and its sleep from
    // missing the wake-up.
    std::lock_guard lock(mutex);
    settled = true;
  }
  changed.notify_all();
}

std::shared_ptr<Latch> SettleLatches::register_latch(std::string_view agent_id) {
  auto latch = std::make_shared<Latch>();
  std::lock_guard lock(mutex);
  latches.insert_or_assign(std::string(agent_id), latch);
  return latch;
}

bool SettleLatches::holds(std::string_view agent_id) const {
  std::lock_guard lock(mutex);
  return latches.contains(agent_id);
}

SettleWait SettleLatches::wait(std::string_view agent_id, std::chrono::nanoseconds timeout) const {
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mutex);
    auto it = latches.find(agent_id);
    if (it == latches.end()) return SettleWait::unregistered;
    latch = it->second;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  // With `nanoseconds::max()`, `now + timeout` would overflow, so a timeout that reaches `room`
  // becomes the clock's last instant.
  const auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
  std::unique_lock lock(latch->mutex);
  const bool settled = latch->changed.wait_until(lock, deadline, [&] { return latch->settled; });
  return settled ? SettleWait::settled : SettleWait::timed_out;
}

}  // namespace new_thread
