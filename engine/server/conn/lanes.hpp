// Includes Asio (the executor and awaitable types). The request lanes of one client
// connection: a request that may wait (a spawn, a release, a store request)
// runs in a task of its own, and every later request of the same lane (the
// same agent, or the store) queues behind it, so a lane keeps its order while
// the connection goes on reading and answering everything else.
//
// Contract: a Lanes object belongs to one connection and is used only on that
// connection's executor, so it has no lock. Only the lane's runner takes jobs
// out of it; a lane that has no job left is closed by that same call.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/server/conn/out_queue.hpp"
#include "runtime/watch.hpp"

namespace server {

class Shared;
struct ConnState;

// What a request is handled with. Cheap to copy; a lane's task holds a copy.
struct DispatchContext {
  std::shared_ptr<Shared> shared;
  ConnHandle conn;
  std::shared_ptr<ConnState> state;         // the connection's state (dispatch.hpp)
  boost::asio::any_io_executor home;        // the connection's executor: lanes and forwarders run here
  boost::asio::any_io_executor background;  // where spawn_background runs its tasks
};

// One queued request; it is run with the context of its lane's runner.
using LaneJob = std::move_only_function<boost::asio::awaitable<void>(const DispatchContext&)>;

// An agent's lane, or the one store lane of the connection.
struct LaneKey {
  bool store = false;
  std::string agent_id{};

  static LaneKey agent(std::string id) { return LaneKey{false, std::move(id)}; }
  static LaneKey store_lane() { return LaneKey{true, {}}; }
  auto operator<=>(const LaneKey&) const = default;
};

// Jobs queued on a connection beyond this many hold up the reader until a
// lane takes one: a client cannot pile up requests without bound behind a
// wait.
inline constexpr std::size_t kLaneBacklog = 256;

class Lanes {
 public:
  Lanes() = default;
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Whether the lane has a runner now.
  bool open(const LaneKey& key) const { return lanes_.contains(key); }
  bool any_open() const { return !lanes_.empty(); }

  // Opens the lane for a runner that starts with its first job itself; false
  // (nothing changes) when the lane is open already.
  bool try_open(const LaneKey& key);
  // Queues `job` on an open lane.
  void push(const LaneKey& key, LaneJob job);

  // For the lane's runner: the next job of the lane, or none, and the lane is
  // closed.
  std::optional<LaneJob> next(const LaneKey& key);

  // Jobs queued on every lane, not counting the ones running.
  std::size_t queued() const { return queued_; }
  // Bumped whenever a job leaves a queue.
  runtime::WatchReceiver<std::uint64_t> taken() const { return taken_.subscribe(); }

 private:
  std::map<LaneKey, std::deque<LaneJob>> lanes_;  // open lanes and their waiting jobs
  std::size_t queued_ = 0;                        // the sum of the queue lengths
  runtime::Watch<std::uint64_t> taken_{0};        // counts the jobs taken by runners
};

}  // namespace server
