// One command run in an agent's terminal: an element of `gui_list_commands`
// and the payload of the event "gui:command:<agent id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace command_run {

enum class RunState : std::uint8_t { starting, running, needs_input, finished, start_failed };

// "starting", "running", "needsInput", "finished", "startFailed".
std::string_view spelling(RunState state);

struct RunRecord {
  std::string run_id;
  std::string anchor;  // what the run is attached to, as the command-run module sets it
  std::string script;  // the command text run
  RunState state = RunState::starting;
  std::optional<std::int32_t> exit_code;  // once known
  bool cancelled = false;
  std::optional<std::string> output;  // the captured output
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> note;
  bool truncated = false;         // the captured output was cut short
  std::uint64_t total_bytes = 0;  // output bytes the run produced

  // Appends one compact object to `out`, every member in declared order, an
  // absent value as null. Texts that are not valid UTF-8 (output cut inside
  // a character, say) are written with U+FFFD. Never fails.
  void to_json(std::string& out) const;
};

}  // namespace command_run
