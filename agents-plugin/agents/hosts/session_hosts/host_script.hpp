// One bash script run on an agent's SSH host as `bash -c <script> <name>
// <argument>` (the script sees the argument as $1), bounded by a deadline,
// a 2 s grace before its process group is killed, and output caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kit/capture.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

struct HostScript {
  std::string_view name;  // $0 of the script, for the host's process list
  std::string script;
  std::string argument;
  std::chrono::milliseconds budget{0};
  std::size_t stdout_cap = 0;
};

// Where a run failed before it could be judged by its exit.
enum class HostScriptStep : std::uint8_t {
  host,     // the host is not in the workspace (`host_error` says why)
  command,  // the command could not be built
  run,      // the run failed to start or overran its deadline
};
struct HostScriptFailure {
  HostScriptStep step;
  std::string host_error;
};

std::expected<subprocess::Captured, HostScriptFailure> run_host_script(agents_plugin::AppState& state,
                                                                       std::string_view host_id,
                                                                       const HostScript& run);

}  // namespace gui
