/*
 * Implements the flush one-shots and the connection's signals and run id, which tasks on different
 * threads may use at once, so maps and strings are touched only under their mutex.
 */
#include "engine/server/conn/connection.hpp"

namespace server {

namespace {

std::atomic<std::uint64_t> g_next_connection_id{1};

}  // namespace

std::pair<std::uint64_t, runtime::WatchReceiver<bool>> FlushRegistry::register_flush() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  auto& slot = waiting_[id];
  slot = std::make_unique<runtime::Watch<bool>>(false);
  return {id, slot->subscribe()};
}

void FlushRegistry::complete_flush(std::uint64_t id) {
  std::unique_ptr<runtime::Watch<bool>> done;
  {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // Taken out of the map under the lock but set after it, so waking a waiter never happens while
    // the mutex is held.
    done = std::move(it->second);
    waiting_.erase(it);
  }
  done->set(true);
}

std::size_t FlushRegistry::pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

Connection::Connection(OutQueueSender out) : id_(g_next_connection_id.fetch_add(1)), out_(std::move(out)) {}

void Connection::fire_teardown() {
  if (!teardown_.get()) teardown_.set(true);
}

void Connection::mark_closed() {
  if (!closed_.get()) closed_.set(true);
}

void Connection::set_run_id(std::optional<std::string> run_id) {
  // A missing id leaves an earlier one in place.
  if (!run_id) return;
  std::lock_guard lock(run_id_mutex_);
  run_id_ = std::move(run_id);
}

std::optional<std::string> Connection::run_id() const {
  std::lock_guard lock(run_id_mutex_);
  return run_id_;
}

}  // namespace server
