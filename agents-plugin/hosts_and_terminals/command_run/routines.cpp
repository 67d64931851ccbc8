#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

#include <cstring>
#include <utility>

#include "agents-plugin/hosts_and_terminals/command_run/start_deadline.hpp"

namespace command_run {

namespace {

std::string rt_step_error(std::string_view step, const std::atomic<bool>& cancelled,
                          std::chrono::steady_clock::time_point deadline, std::string step_error,
                          std::chrono::steady_clock::time_point now) {
  if (auto checked = start_deadline_check(cancelled, deadline, step, now); !checked) return std::move(checked.error());
  return step_error;
}

bool rt_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool rt_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters in `bytes` (UTF-8: every byte that does not continue a sequence).
std::size_t rt_chars(std::string_view bytes) {
  std::size_t n = 0;
  for (char c : bytes) n += rt_continuation(c) ? 0 : 1;
  return n;
}

// Draws `piece` into `out`. Columns are characters, so overwriting never
// splits a multi-byte sequence. Runs between control bytes are written whole,
// so a line without carriage returns or backspaces costs one scan and one copy.
void rt_render(std::string_view piece, std::string& out) {
  out.clear();
  std::size_t cursor = 0;  // a byte offset at a character boundary of `out`
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    const char* stop = p;
    while (stop < end && *stop != '\r' && *stop != '\b') ++stop;
    if (stop > p) {
      const std::string_view run(p, static_cast<std::size_t>(stop - p));
      if (cursor == out.size()) {
        out.append(run);
      } else {
        // The run covers as many characters of `out` as it holds.
        std::size_t covered = cursor;
        for (std::size_t left = rt_chars(run); left > 0 && covered < out.size(); --left) {
          ++covered;
          while (covered < out.size() && rt_continuation(out[covered])) ++covered;
        }
        out.replace(cursor, covered - cursor, run);
      }
      cursor += run.size();
    }
    if (stop == end) break;
    if (*stop == '\r') {
      cursor = 0;
    } else if (cursor > 0) {
      --cursor;
      while (cursor > 0 && rt_continuation(out[cursor])) --cursor;
    }
    p = stop + 1;
  }
  std::size_t keep = out.size();
  while (keep > 0 && rt_space(out[keep - 1])) --keep;
  out.resize(keep);
}

}  // namespace

std::string probe_step_error(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                             std::string step_error, std::chrono::steady_clock::time_point now) {
  return rt_step_error("probe", cancelled, deadline, std::move(step_error), now);
}

std::string build_step_error(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                             std::string step_error, std::chrono::steady_clock::time_point now) {
  return rt_step_error("build", cancelled, deadline, std::move(step_error), now);
}

bool RenderedLines::next(std::string& out) {
  if (done_) return false;
  const void* nl = std::memchr(rest_.data(), '\n', rest_.size());
  std::string_view piece;
  if (nl == nullptr) {
    piece = rest_;
    rest_ = {};
    done_ = true;
  } else {
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - rest_.data());
    piece = rest_.substr(0, at);
    rest_.remove_prefix(at + 1);
  }
  rt_render(piece, out);
  return true;
}

std::optional<std::string> RenderedLines::next() {
  std::string out;
  if (!next(out)) return std::nullopt;
  return out;
}

}  // namespace command_run
