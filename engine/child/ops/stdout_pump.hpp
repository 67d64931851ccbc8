// The child's stdout pump: reads the child's standard output until its end,
// cuts it into records (line framing with the record cap), and hands every
// JSON object record, in output order, to the Claude Code record handling,
// which publishes what the subscribers see. Blank lines leave no trace; other
// lines that are not JSON objects are published as `unparsedLine`, records
// over the cap as an "oversizeRecord" error. A child with a driver (Codex)
// has its output pumped by the driver's seam instead (engine/child/ops/seam.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "engine/child/claude.hpp"
#include "engine/child/process.hpp"
#include "engine/child/task.hpp"
#include "json/value.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

// What the pump does with one parsed record (the record handling by default).
using RecordFn = std::function<void(const wire::claude::RecordContext&, std::shared_ptr<const json::Value>,
                                    std::shared_ptr<const std::string>)>;

struct StdoutPumpArgs {
  Fd pipe;  // the child's stdout, owned by the task
  // The child's slots and facts; ctx.state gives the events, last-output time,
  // the output-pump count and its wake-up.
  wire::claude::RecordContext ctx;
  std::size_t record_cap = 0;
  RecordFn on_record{};  // null: wire::claude::apply_record
  // A Codex driver: its records go to the driver through the seam, and
  // on_record is not used.
  Driver driver{StreamJson{}};
};

// Counts the pump into ctx.state.open_pumps and starts it; it counts itself
// out (and bumps pump_notify) however it ends.
TaskHandle start_stdout_pump(boost::asio::io_context& io, StdoutPumpArgs args);

}  // namespace child
