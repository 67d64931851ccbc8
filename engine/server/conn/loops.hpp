// Single-threaded event loops for client connections. Each connection lives on
// one loop, so reading a message, answering it and writing the reply happen on
// one thread: with one io_context on many threads, every socket event hands the
// reactor to another thread, which costs a wake-up per message. Everything that
// is not a connection (child tasks, store jobs, timers) stays on the engine's
// shared io_context.
#pragma once

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace server {

class ConnectionLoops {
 public:
  // `count` loops (at least 1), each run by a thread of its own until destruction.
  explicit ConnectionLoops(unsigned count);
  ~ConnectionLoops();  // stops the loops and joins their threads
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // The loop for the next connection, round robin.
  boost::asio::io_context& next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
