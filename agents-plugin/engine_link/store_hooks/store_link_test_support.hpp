// What the store's tests against real engines share: links and
// environments whose connections go through the engine client, and the
// store's address of a test engine.
#pragma once

#include <memory>
#include <utility>

#include "agents-plugin/engine_link/store_hooks/store_conn.hpp"
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"

namespace store_link_test {

// A link to one engine that opens its connections through the engine client.
inline std::shared_ptr<store::engine_backend::WsLink> host_link(store::engine_backend::LinkEndpoint endpoint) {
  return store::engine_backend::WsLink::for_host(std::move(endpoint), store::client_hooks::with_opener({}));
}

// The link limits with the engine client's opener.
inline store::engine_backend::LinkLimits limits() { return store::client_hooks::with_opener({}); }

}  // namespace store_link_test
