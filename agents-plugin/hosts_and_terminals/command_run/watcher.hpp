// The watcher of a started command run: polls its pane and run directory
// until the run has ended, carries out a cancel, notes when the script seems
// to wait for input, then collects, shapes and reports the output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/command_run/services.hpp"

namespace command_run {

struct WatchedRun {
  RunTarget target;
  std::string run_dir;
  std::string pane_id;
  std::string agent_id;
  std::string run_id;
  std::optional<std::string> host_label;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Starts the run's watcher on a detached thread of its own; it ends by itself.
void start_watcher(std::shared_ptr<RunServices> services, WatchedRun run);

// The watcher's body, on the calling thread (start_watcher's thread runs it).
void watch_run(RunServices& services, const WatchedRun& run);

// Terminal output as display text: escape sequences and control characters
// removed, each line drawn as a terminal draws carriage returns and
// backspaces, trailing blanks and empty last lines dropped.
std::string clean_output(std::string_view bytes);

// The fetch script's answer: the head and tail bytes and the total.
struct Fetched {
  std::string head;
  std::string tail;
  bool truncated = false;
  std::uint64_t total = 0;
};
// "fetchFailed" when the header lacks head, tail or total.
std::expected<Fetched, std::string> parse_fetch(std::string_view stdout_bytes);

// The output text for the interface: at most 15000 characters from each end
// with a marker line between when there was more.
struct Shaped {
  std::string output;
  bool truncated = false;
};
Shaped shape_output(const Fetched& fetched);

// A screen line that asks for an answer: "(y/n)", "[y/n]", "(yes/no)",
// "[yes/no]", or ending in ":", ">" or "?"; the last non-empty line must be
// the cursor's.
bool shows_prompt(std::string_view screen, std::uint32_t cursor_row);

}  // namespace command_run
