// The child's stdin writer: the one task that takes lines off the child's
// stdin queue and writes each, followed by "\n", to the child's stdin. It is
// also where the child's stdin is closed: once the gone watch is set, or a
// write fails, it closes the pipe, marks the queue closed and drops what is
// still queued.
#pragma once

#include <string>

#include "engine/child/process.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/child/task.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

struct StdinWriterArgs {
  Fd pipe;  // the child's stdin, owned by the task
  std::string agent_id;
  StdinQueue queue;
  GoneWatch gone;
};

TaskHandle start_stdin_writer(boost::asio::io_context& io, StdinWriterArgs args);

}  // namespace child
