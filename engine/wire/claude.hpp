// Claude Code stream-json: the input lines and control requests the engine
// writes, and the handling of the output records a child prints. The record
// handling runs on the child's stdout task, one record at a time in output
// order, and updates the child's shared slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/child/auto_continue.hpp"
#include "engine/child/handle.hpp"
#include "json/value.hpp"

namespace boost::asio {
class io_context;
}

namespace wire::claude {

// What the stdout pump hands the record handling besides the record: copies of
// the child's shared slots and the fixed facts of the child.
struct RecordContext {
  child::ChildState state{};
  std::string agent_id{};
  std::uint32_t pid = 0;
  std::string init_request_id{};  // "vantory-init-<pid>"
  std::string rc_request_id{};    // "vantory-rc-<pid>"
  std::string cwd{};
  auto_continue::Ctx auto_continue_ctx{};
  boost::asio::io_context* io = nullptr;  // where tasks started by the record handling run (auto-continue)
};

// Handles one parsed output record: updates the slots, answers what the engine
// answers itself, and publishes what the subscribers see.
void apply_record(const RecordContext& ctx, std::shared_ptr<const json::Value> record);

// The initialize control request line (no line end).
std::string initialize_request(const std::string& request_id);

}  // namespace wire::claude
