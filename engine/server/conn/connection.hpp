// The record of one open client connection, shared (ConnHandle) by every task
// that serves it: the reader loop, the dispatcher, subscription forwarders and
// background replies. It carries the sending side of the out-queue, the
// teardown and closed signals, the hello's run id and the flush registry.
//
// Contract: thread-safe; every holder of a handle is a producer of the
// out-queue, so the writer ends only after every handle is released. The
// writer holds the flush registry on its own (not the record) for that reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/server/conn/out_queue.hpp"
#include "runtime/watch.hpp"

namespace server {

// Flush id -> one-shot that turns true when the writer reached the marker.
// Destroying the registry closes the one-shots still waiting: their waiters
// see the close and give up.
class FlushRegistry {
 public:
  FlushRegistry() = default;
  FlushRegistry(const FlushRegistry&) = delete;
  FlushRegistry& operator=(const FlushRegistry&) = delete;

  // The next flush id (from 0) and the receiving side of its one-shot.
  std::pair<std::uint64_t, runtime::WatchReceiver<bool>> register_flush();
  // Completes and forgets `id`; an unknown id is ignored.
  void complete_flush(std::uint64_t id);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;  // guards the members below; held only for the map operation
  std::map<std::uint64_t, std::unique_ptr<runtime::Watch<bool>>> waiting_;
  std::uint64_t next_id_ = 0;
};

class Connection {
 public:
  // The connection id comes from a process-wide counter whose first value is 1.
  explicit Connection(OutQueueSender out);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static ConnHandle create(OutQueueSender out) { return std::make_shared<Connection>(std::move(out)); }

  std::uint64_t id() const { return id_; }
  const OutQueueSender& out() const { return out_; }

  // Fired by a send that stalled; the reader loop tears the connection down.
  // Firing more than once has no further effect.
  void fire_teardown();
  bool teardown_fired() const { return teardown_.get(); }
  runtime::WatchReceiver<bool> teardown_receiver() const { return teardown_.subscribe(); }

  // Set once the frame reader has ended (the peer went away or the loop is
  // tearing down): background work tied to the connection stops.
  void mark_closed();
  bool is_closed() const { return closed_.get(); }
  runtime::WatchReceiver<bool> closed_receiver() const { return closed_.subscribe(); }

  // The clientRunId of the first hello, when it carried one.
  void set_run_id(std::optional<std::string> run_id);
  std::optional<std::string> run_id() const;

  // Whether the hello announced the browser relay capability.
  void set_browser_relay(bool on) { browser_relay_.store(on); }
  bool browser_relay() const { return browser_relay_.load(); }

  const std::shared_ptr<FlushRegistry>& flushes() const { return flushes_; }
  std::pair<std::uint64_t, runtime::WatchReceiver<bool>> register_flush() { return flushes_->register_flush(); }
  void complete_flush(std::uint64_t id) { flushes_->complete_flush(id); }

 private:
  const std::uint64_t id_;
  OutQueueSender out_;
  runtime::Watch<bool> teardown_{false};
  runtime::Watch<bool> closed_{false};
  mutable std::mutex run_id_mutex_;  // guards run_id_ only
  std::optional<std::string> run_id_;
  std::atomic<bool> browser_relay_{false};
  std::shared_ptr<FlushRegistry> flushes_ = std::make_shared<FlushRegistry>();
};

}  // namespace server
