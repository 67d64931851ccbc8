// Includes Asio. Tasks that answer a connection after the request that started
// them: the store-change forwarder of a connection that subscribed to the
// engine store. (The deferred release replies come with the child releases.)
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/server/conn/connection.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace store {
class Handle;
}

namespace server {

// Sends `storeChanged` (no agentId) for every revision announced on `changes`
// until the connection closes or a send fails (closed queue or stall); on a
// lag sends the store's current revision, read on the blocking pool, or
// nothing when the store has none. When the change channel closes it only
// waits for the close. On stopping removes `subscriber` from the store's
// change subscribers.
boost::asio::awaitable<void> store_change_forwarder(runtime::BroadcastReceiver<std::uint64_t> changes,
                                                    runtime::WatchReceiver<bool> closed, std::uint64_t subscriber,
                                                    std::shared_ptr<store::Handle> store, ConnHandle conn);

}  // namespace server
