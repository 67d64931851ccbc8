// Includes Asio. The dispatcher of one client connection: every decoded
// envelope after the first hello comes here, one at a time, from the reader
// loop. It answers only the requesting connection, through its out-queue.
//
// Contract: dispatch must come back quickly, so that the reader goes on with
// the next frame (a ping behind a slow request is answered at once). Work that
// waits on anything but the out-queue (store jobs, child releases, file work)
// runs in a task of its own (spawn_background) that answers later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/protocol/envelope.hpp"
#include "engine/server/connection.hpp"

namespace server {

class Shared;

// An upload announced by uploadBegin, completed by the next binary frame.
struct PendingUpload {
  std::string agent_id;
  std::string filename;
  std::uint64_t len = 0;
  std::optional<std::string> upload_id;
};

// One agent subscription of the connection. Subscriptions carry nothing yet:
// the agent event forwarders come with the child processes.
struct Subscription {};
using SubscriptionMap = std::unordered_map<std::string, Subscription>;

// What the reader lends the dispatcher for one envelope.
struct DispatchContext {
  std::shared_ptr<Shared> shared;
  ConnHandle conn;
  SubscriptionMap& subscriptions;
  std::optional<PendingUpload>& pending_upload;
  boost::asio::any_io_executor background;  // where spawn_background runs its tasks
};

// Handles one envelope: ping -> pong (echoing agentId), a repeated hello ->
// welcome, uploadBegin -> the pending upload, every other kind -> `error`
// "notImplemented" "<type> is not available in this build".
boost::asio::awaitable<void> dispatch(protocol::Envelope envelope, DispatchContext& ctx);

// Runs `task` beside the reader; it must hold what it needs (a ConnHandle to
// answer through). Exceptions end the task and are dropped.
void spawn_background(const DispatchContext& ctx, boost::asio::awaitable<void> task);

// "<type> is not available in this build".
std::string not_implemented_message(std::string_view type);

}  // namespace server
