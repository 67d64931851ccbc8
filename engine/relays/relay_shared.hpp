// What the browser relay reads and starts on the engine's shared state: the
// client table as the relay sees it, and the drop of an agent's token once its
// child is gone.
//
// Contract: synchronous, quick and thread-safe; each takes at most the locks
// it names, never across an await.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/child/stdin_queue.hpp"
#include "engine/server/conn/connection.hpp"

namespace server {

class Shared;

// ---- The client table ------------------------------------------------------------------

// One open connection as the browser relay sees it.
struct ClientSummary {
  std::string key;                   // the hello's run id, else "conn:<id>"
  std::optional<std::string> label;  // the hello's client label
  std::uint64_t conn_id = 0;
  bool browser_relay = false;        // capabilities hold exactly "browserRelay"
};
// Every registered connection not closed, in connection-id order.
std::vector<ClientSummary> client_summaries(const Shared& shared);

// What a caller needs to reach one registered connection.
struct ClientHandles {
  ConnHandle conn;
  std::optional<std::string> label;
  std::uint64_t conn_id = 0;
};
// The registered connection of that id, closing or not; none when the id is
// not registered (or its connection record is gone already).
std::optional<ClientHandles> client_handles(const Shared& shared, std::uint64_t conn_id);

// ---- Relay token drop ---------------------------------------------------------------------

// Waits (on the shared io_context) until the child is gone or its gone watch
// closes, then calls `drop` once. The browser relay's token mint starts one
// per token. Holds only a receiver of the watch, so the watch's owner going
// away ends the wait. Without the io_context, or with the child gone already,
// `drop` runs at once on the caller's thread.
void start_token_drop(Shared& shared, child::GoneWatch gone, std::move_only_function<void()> drop);

}  // namespace server
