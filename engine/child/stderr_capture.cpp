/*
 * Moves a child's stderr from a pipe into the engine log and, for a capture without a label, into
 * published excerpts. start_stderr_capture takes over the pipe and starts the coroutine, which
 * reads line by line until the pipe ends, a read fails or an exception stops it. With a label a
 * line goes to the log and no further; without one it also passes through stderr_excerpt until the
 * forward limit is reached.
 */
#include "engine/child/stderr_capture.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "engine/child/line.hpp"
#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "names/names.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

// Unset, or any value but exactly "1" ("true" for instance), logs lengths only.
bool log_text_knob() {
  const std::optional<std::string> v = vantory_names::env::var("CORRALD_LOG_CHILD_STDERR");
  return v && *v == "1";
}

asio::awaitable<void> stderr_capture(asio::posix::stream_descriptor pipe, std::string agent_id,
                                     std::shared_ptr<Events> events, std::size_t cap,
                                     std::optional<std::string> label, TaskEnd end) {
  (void)end;
  const bool log_text = log_text_knob();
  const std::string agent = enginelog::value(agent_id);
  std::size_t forwarded = 0;
  try {
    line::LineReader reader(cap);
    for (;;) {
      line::ReadOutcome outcome = co_await line::read_line(reader, pipe);
      std::string text;
      bool truncated = false;
      if (line::Line* rec = std::get_if<line::Line>(&outcome)) {
        text = std::move(rec->text);
      } else if (std::holds_alternative<line::Oversize>(outcome)) {
        const std::string& head = reader.buffer();
        // The head may end inside a character, but at 2004 bytes a split one in valid UTF-8 starts
        // at offset 2001 or later, past the 2000 bytes an excerpt keeps.
        text = line::lossy_utf8(std::string_view(head).substr(0, std::min(head.size(), kStderrOversizeHead)));
        truncated = true;
      } else {
        break;  // end or read error
      }
      if (line::trim_space(text).empty()) continue;

      const std::string shown = log_text ? "text=" + enginelog::value(text) : fmt::format("len={}", text.size());
      if (label) {
        enginelog::info(*label, fmt::format("agent={} {}", agent, shown));
        continue;
      }
      enginelog::debug("child_stderr", fmt::format("agent={} {}", agent, shown));
      // Reading goes on past the limit, or a full pipe would block the child.
      if (forwarded >= kStderrForwardMax) continue;
      ++forwarded;
      // Made before the message is built, since it may still set truncated.
      std::string excerpt = stderr_excerpt(text, truncated);
      emit(*events, protocol::ChildStderr{std::move(excerpt), truncated});
      if (forwarded == kStderrForwardMax) {
        enginelog::info("child_stderr_capped", fmt::format("agent={} lines={}", agent, kStderrForwardMax));
      }
    }
  } catch (const std::exception&) {
    // Cancelled at the read (the exit watcher's drain deadline, or shutdown).
  }
}

}  // namespace

std::string stderr_excerpt(std::string_view text, bool& truncated) {
  std::string_view t = line::trim_space_end(text);
  if (t.size() > kStderrExcerptMax) {
    // A 3-byte character at offsets 1999 to 2001 makes t[2000] a continuation byte, so the cut
    // steps back to 1999 and drops it whole.
    std::size_t cut = kStderrExcerptMax;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t = t.substr(0, cut);
    truncated = true;
  }
  return std::string(t);
}

TaskHandle start_stderr_capture(asio::io_context& io, StderrCaptureArgs args) {
  // Raised before the task starts, so its end cannot lower the count first.
  args.open_pumps->fetch_add(1);
  auto at_end = [open_pumps = args.open_pumps, notify = args.pump_notify] {
    open_pumps->fetch_sub(1);
    if (notify) notify->set(notify->get() + 1);
  };
  asio::posix::stream_descriptor pipe(io, args.pipe.release());
  return start_task(io, std::move(at_end), [&](TaskEnd end) {
    return stderr_capture(std::move(pipe), std::move(args.agent_id), std::move(args.events), args.line_cap,
                          std::move(args.label), std::move(end));
  });
}

}  // namespace child
