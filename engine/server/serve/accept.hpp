// Includes Asio. The accept loop: every accepted connection gets a task of its
// own (server::serve_connection) on a strand of its own, until the server's
// shutdown wake-up asks the engine to stop; then the planned exit runs.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/listener/listener.hpp"

namespace server {

class Shared;
class ConnectionLoops;

// Stores the transport label, then accepts until the shutdown wake-up; logs
// "accept_loop_stop", closes the listener, runs exit_with, logs "exit" and
// gives the exit status. An accept failure logs "accept err=" and is retried
// after 50 ms. Connection tasks still running are not waited for. Connections
// run on `loops` when given (which must outlive them), else on a strand of the
// listener's io_context.
boost::asio::awaitable<int> accept_until_shutdown(listener::Listener& listener, std::shared_ptr<Shared> shared,
                                                  ConnectionLoops* loops = nullptr);

// accept_until_shutdown, then ends the process with its status.
boost::asio::awaitable<void> accept_loop(listener::Listener listener, std::shared_ptr<Shared> shared,
                                         ConnectionLoops* loops = nullptr);

}  // namespace server
