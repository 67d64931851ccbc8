// The child's stderr capture: reads the child's standard error line by line
// until it ends. Of a Claude Code child the first 200 non-blank lines are
// published as `childStderr` excerpts (at most 2,000 bytes each); a Muse or
// Codex child's lines only go to the engine log, under the label's event name.
// The engine log receives a line's text only when VANTORY_CORRALD_LOG_CHILD_STDERR
// is "1", else its length.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/child/events.hpp"
#include "engine/child/process.hpp"
#include "engine/child/task.hpp"
#include "runtime/watch.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

inline constexpr std::size_t kStderrForwardMax = 200;  // childStderr messages per child
inline constexpr std::size_t kStderrExcerptMax = 2000;  // bytes of one excerpt
inline constexpr std::size_t kStderrOversizeHead = 2004;

struct StderrCaptureArgs {
  Fd pipe;  // the child's stderr, owned by the task
  std::string agent_id;
  std::shared_ptr<Events> events;
  std::size_t line_cap = 0;
  std::optional<std::string> label;  // "muse_stderr" / "codex_stderr"; none for Claude Code
  std::shared_ptr<std::atomic<std::uint32_t>> open_pumps;
  std::shared_ptr<runtime::Watch<std::uint64_t>> pump_notify;
};

// Counts the task into open_pumps and starts it; it counts itself out (and
// bumps pump_notify) however it ends.
TaskHandle start_stderr_capture(boost::asio::io_context& io, StderrCaptureArgs args);

// The excerpt of one stderr line: trailing white space removed, then cut at
// the last character boundary at or before kStderrExcerptMax bytes (setting
// `truncated`).
std::string stderr_excerpt(std::string_view text, bool& truncated);

}  // namespace child
