// Small pieces of the command runner: the host label it names a run's host
// by, the error a failed start step reports, and the pane text as a terminal
// shows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace command_run {

// The `label` of the host `host_id` among the hosts of `cell`'s workspace,
// looked up and copied under the cell's lock (held for nothing else); none
// when no host has that id. `Cell::lock()` gives a guard through which
// `->hosts` is a range of records with `id` and `label`.
template <class Cell>
std::optional<std::string> host_label_for(Cell& cell, std::string_view host_id) {
  const auto ws = cell.lock();
  for (const auto& host : ws->hosts) {
    if (host.id == host_id) return std::string(host.label);
  }
  return std::nullopt;
}

// A start step's failure as the run reports it: the run's own state
// ("runCancelled", or "runStartFailed" past the start deadline) when the
// start check finds one, so the tmux failure a cancel or time-out caused is
// not what the user reads; else the step's error unchanged.
std::string probe_step_error(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                             std::string step_error,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::string build_step_error(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                             std::string step_error,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The lines of a captured pane as a terminal renders them: each piece between
// line feeds is drawn from column 0 (a backspace steps left without erasing,
// never before column 0; a carriage return goes back to column 0; any other
// character overwrites or extends at the cursor and steps right), then trailing
// white space is cut. Columns are UTF-8 characters. The text must outlive
// the walk.
class RenderedLines {
 public:
  // How the walk looks for line feeds and control bytes: in the widest
  // blocks this processor reads, or a narrower way (each gives the same lines).
  enum class Scan : std::uint8_t { widest, avx512, avx2, sse2, bytes };
  // Whether this processor can scan that way.
  static bool supported(Scan scan);

  explicit RenderedLines(std::string_view text, Scan scan = Scan::widest);

  // The next rendered line, or none after the last piece. Text ending in a
  // line feed has an empty last piece, as the runner's split gives it.
  std::optional<std::string> next();
  // The same as a view, valid until the next call: into the text itself
  // when the piece needs no drawing, else into the walk's own buffer.
  std::optional<std::string_view> next_view();

 private:
  std::string_view rest_;  // the text not yet split off
  Scan scan_;              // never widest: the way chosen for this processor
  bool done_ = false;      // the last piece was given
  std::string drawn_;      // the last piece that needed drawing
  // The visible stretches of the piece being read (routines.cpp).
  std::vector<std::pair<std::size_t, std::size_t>> stretches_;
};

inline RenderedLines rendered_lines(std::string_view text) { return RenderedLines(text); }

}  // namespace command_run
