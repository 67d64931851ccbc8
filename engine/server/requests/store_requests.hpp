// Includes Asio. The store requests of the application: storeSnapshot,
// storeApply, storeMigrate and storeSubscribe, with the store watch that looks
// for outside changes of the store file while any connection is subscribed.
//
// Contract: each handler runs its store work on the blocking pool, logs one
// line and answers only the requesting connection (no agentId). Without an
// engine store every request gets the bad-envelope reply. No server lock is
// held across an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/protocol/client_msg.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "json/value.hpp"

namespace store {
class Handle;
}

namespace server {

// 1 to 128 bytes and not beginning with "vantory-".
bool check_request_id(std::string_view request_id);

boost::asio::awaitable<void> handle_store_snapshot(std::string request_id, ConnHandle conn,
                                                   std::shared_ptr<Shared> shared);
// `ops` as they came: each is read as a store operation when applied (one that
// cannot be read is refused like an invalid operation).
boost::asio::awaitable<void> handle_store_apply(std::string request_id, std::optional<std::uint64_t> expect_revision,
                                                std::vector<json::Value> ops, ConnHandle conn,
                                                std::shared_ptr<Shared> shared);
boost::asio::awaitable<void> handle_store_migrate(protocol::StoreMigrate request, ConnHandle conn,
                                                  std::shared_ptr<Shared> shared);

// Adds the connection to the store's change subscribers and starts its
// store-change forwarder (on `executor`) and, once per store, the store watch
// (on the engine's io_context when the shared state has one, else on
// `executor`); a repeated subscription of one connection does nothing. There
// is no reply; without an engine store, the bad-envelope reply.
boost::asio::awaitable<void> store_subscribe(std::shared_ptr<Shared> shared, ConnHandle conn,
                                             boost::asio::any_io_executor executor);

// Starts store_watch for the store unless it was started before.
void start_store_watch(const std::shared_ptr<store::Handle>& store, const boost::asio::any_io_executor& executor);

// While at least one connection is subscribed, runs the store's
// external-change check on the blocking pool every `period`, the first at
// once, one check at a time; idles while nobody is subscribed. Holds the
// store only during a check, and ends when the store (and with it the
// subscriber count channel) is gone.
boost::asio::awaitable<void> store_watch(std::chrono::milliseconds period, std::shared_ptr<store::Handle> store);

}  // namespace server
