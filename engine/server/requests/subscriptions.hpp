// Includes Asio. Agent subscriptions of one connection: the per-connection
// map, the attachment of a subscription to an agent's child (one forwarder
// task per attached subscription), the state replay a new subscriber gets, and
// the forwarder that carries the child's events into the connection's
// out-queue without ever holding up the child or other connections.
//
// Contract: the map belongs to the connection and is used only on the
// connection's own event loop, so it has no lock. Forwarders run on the
// executor given to subscribe (the connection's loop). Dropping a
// Subscription aborts its forwarder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/child/events.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "runtime/watch.hpp"

namespace server {

// The handle of one forwarder task: abort() makes it stop at its next waiting
// point; finished() is true once the task has ended (by itself or aborted).
class Forwarder {
 public:
  Forwarder() = default;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() { abort(); }

  // Any thread may abort.
  void abort() {
    aborted_.store(true, std::memory_order_release);
    abort_.set(true);
  }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.get(); }
  runtime::WatchReceiver<bool> abort_receiver() const { return abort_.subscribe(); }
  void mark_finished() { finished_.set(true); }
  // A replaying subscription's forwarder hands nothing on before the replay
  // is in the out-queue: the reply streaming when it began then follows the
  // turn it belongs to, never the agent's initial state before it.
  void hold_for_replay() { replayed_.set(false); }
  void replay_sent() { replayed_.set(true); }
  bool replayed() const { return replayed_.get(); }
  runtime::WatchReceiver<bool> replay_receiver() const { return replayed_.subscribe(); }

 private:
  std::atomic<bool> aborted_{false};  // the per-message check, without the watch's lock
  runtime::Watch<bool> abort_{false};  // wakes a waiting task when aborted
  runtime::Watch<bool> finished_{false};  // set by the task as it ends
  runtime::Watch<bool> replayed_{true};  // false while the dispatcher still sends the replay
};

struct Subscription {
  std::uint32_t state = 0;  // 0 requested (nothing attached), 1 attached
  std::uint32_t pid = 0;    // the child followed while attached
  // Shared with the task, which marks it finished; the Subscription going
  // away (removed, replaced or the map's end) aborts it. Null while requested.
  std::shared_ptr<Forwarder> forwarder{};

  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
};
using SubscriptionMap = std::unordered_map<std::string, Subscription>;

// Attaches the agent's subscription, when the map has one, to `child`:
// nothing when the entry already follows this child with a running forwarder;
// otherwise the old forwarder is aborted and a new one started on `executor`
// with a receiver taken now ("subscribe_attached agent= pid=" at DEBUG).
// Answers the receiver's position when it was taken; none when nothing was
// attached. `taken`, when given, is a receiver of the child's events the
// caller took earlier (before the child could publish), used instead.
std::optional<std::uint64_t> subscribe(const ConnHandle& conn, SubscriptionMap& map, const std::string& agent_id,
                                       const ChildPtr& child, const boost::asio::any_io_executor& executor,
                                       std::optional<child::EventReceiver> taken = std::nullopt);

// As subscribe, for the application's subscribe request: the reply the child
// is streaming now (child/in_flight.hpp) is taken with the receiver, and the
// forwarder hands it on from its start before the receiver's messages
// ("subscribe_replay_in_flight agent= deltas=" when there is one).
std::optional<std::uint64_t> subscribe_replaying(const ConnHandle& conn, SubscriptionMap& map,
                                                 const std::string& agent_id, const ChildPtr& child,
                                                 const boost::asio::any_io_executor& executor);

// The replay for a new subscriber with connection label `label`, in order:
// session, init, models, driver status, tasks, workflow, turn, auto-continue,
// last user echo (not the connection's own), pending requests.
std::vector<protocol::ServerMsg> replay_frames(const ChildPtr& child, const std::string& label);
std::vector<protocol::ServerMsg> replay_tasks(const std::string& agent_id, const ChildPtr& child);
std::vector<protocol::ServerMsg> replay_workflow(const std::string& agent_id, const ChildPtr& child);
std::vector<protocol::ServerMsg> replay_turn(const std::string& agent_id, const ChildPtr& child);  // always one
std::vector<protocol::ServerMsg> replay_requests(const std::string& agent_id, const ChildPtr& child);

// The forwarder task body: first hands on `in_flight` (the reply streaming
// when it was attached), waiting for room; then delivers every published message of the child to
// the connection; an ordinary message that finds the out-queue full starts a
// run of drops ("lagged" and a re-sync once), and ordinary messages are
// dropped until the queue has drained to half its capacity; permission
// prompts wait within the stall limit; a lagging receiver is re-synced. Each
// run logs "out_queue_dropped" at its first drop and, as it ends (at the
// latest with the forwarder), once more with its count. Ends when the
// broadcast closes or the forwarder is aborted, and marks the handle finished.
//
// The child is held weakly: the handle owns the broadcast's sending side, and
// a forwarder that kept the handle alive would keep its own broadcast open.
// Each encoded envelope is shared by every forwarder of the child (see
// child::Published), so a message is encoded once whatever the subscribers.
boost::asio::awaitable<void> forward_events(std::string agent_id, std::string label, child::EventReceiver receiver,
                                            ConnHandle conn, std::weak_ptr<child::ChildHandle> child,
                                            std::shared_ptr<Forwarder> handle,
                                            std::vector<child::EventPtr> in_flight);

// `error` "lagged" with `text`, for the agent, waiting within the stall
// limit; true when the connection was not torn down.
boost::asio::awaitable<bool> send_lagged(ConnHandle conn, std::string agent_id, std::string text);

// One replay piece (replay_tasks, replay_workflow, replay_turn or
// replay_requests), built now and sent in order with send_to_conn for the
// agent; the results are ignored.
using ReplayPiece = std::vector<protocol::ServerMsg> (*)(const std::string& agent_id, const ChildPtr& child);
boost::asio::awaitable<void> send_frames(ConnHandle conn, std::string agent_id, ChildPtr child, ReplayPiece piece);

}  // namespace server
