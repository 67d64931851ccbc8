// The engine client's connection as the workspace store's link opens it: the
// WebSocket to an engine (loopback port or a host's forwarded socket) with
// the engine's owner check, and the hello, over the client's plain socket.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"

namespace store::client_hooks {

// The engine client's endpoint of a store address.
corrald_client::Endpoint client_endpoint(const engine_backend::EngineAddress& address);
// The store's address of an engine client's endpoint.
engine_backend::EngineAddress store_address(const corrald_client::Endpoint& endpoint);

// The store link's opener (`engine_backend::LinkLimits::open`): connects
// (inbound messages up to 64 MiB), then sends the hello. Blocks the caller
// for the connect and handshake limits.
std::expected<std::unique_ptr<engine_backend::StoreConn>, std::string> open_store_conn(
    const engine_backend::LinkEndpoint& endpoint);

// `limits` with the opener set when it had none.
engine_backend::LinkLimits with_opener(engine_backend::LinkLimits limits);

}  // namespace store::client_hooks
