// Connection sender labels: the text that names the application instance
// behind a connection on every user message it sends (the child keeps it per
// message uuid). The label is the hello's clientRunId when one arrived, else
// "conn:<connection number>".
//
// The per-connection record is server::Connection (connection.hpp): its number
// comes from a process-wide counter that starts at 1 and never repeats while
// the engine runs; its run id is set at most once, by the connection's reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"

namespace server {

// A new connection record with the next connection number, sending into `out`.
ConnHandle new_connection(OutQueueSender out);

// Enters the connection in the server's client table with its connection time;
// the registration holds the server state and the connection number and removes
// the entry when dropped.
ClientRegistration register_connection(std::shared_ptr<Shared> shared, const ConnHandle& connection);

// Stores the hello's run id when one is given and none is stored yet; a later
// hello cannot change the label. Called from the connection's reader only, so
// the test and the store cannot interleave with another call for it.
void set_connection_run_id(Connection& connection, std::optional<std::string> run_id);

// The sender label: the run id, else "conn:<connection number>".
std::string connection_label(const Connection& connection);

}  // namespace server
