// The child ledger: the process ids (with their start times) of the provider
// children this engine started, kept in a file of the engine directory so that
// a later engine on the same port can end the orphans of one that died, and the
// orphans such a sweep could not end, which the reaper retries.
//
// The file (runtime/children-<port>) holds one line per process, "<pid>\t<start
// text>\n": first this engine's live children in ascending pid order, then the
// retained orphans in their stored order. It is always rewritten whole through
// a temporary file beside it and a rename (not synced: it can be rebuilt).
//
// Contract: thread-safe; record, retain_live and retry_orphans block (they run
// `ps`, signal, wait and write the file): call them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proctree/proctree.hpp"
#include "kit/io_error.hpp"

namespace reaper {

// One process of the ledger: a pid (at least 2 in any entry read from a file)
// and its start text exactly as the process table prints it (never empty).
struct LedgerEntry {
  std::uint32_t pid = 0;
  std::string start{};

  bool operator==(const LedgerEntry&) const = default;
};

// <engine_dir>/runtime/children-<port>.
std::filesystem::path ledger_path(const std::filesystem::path& engine_dir, std::uint16_t port);

// Replaces the file at `path` with the entries, one line each, through the
// temporary file <path>.tmp-<own pid> and a rename; the directory is created
// when missing. A partly written temporary file may stay behind on failure.
kit::IoResult<> write_ledger(const std::filesystem::path& path, std::span<const LedgerEntry> entries);

// One line without its terminator: "<pid>\t<start>", both parts trimmed of
// white space (further tabs inside the start text are kept). None for a line
// without a tab, a pid that is not a decimal u32 (one leading "+" allowed) or
// is 0 or 1, or an empty start text.
std::optional<LedgerEntry> parse_ledger_line(std::string_view line);

class ChildLedger {
 public:
  // A ledger with no live children and the orphans the start-up sweep left;
  // when there are such orphans the file is written at once. `ps` is how the
  // process table is read (tests point it at a stand-in).
  ChildLedger(std::filesystem::path path, std::vector<LedgerEntry> retained, proctree::PsOptions ps = {});
  ChildLedger(const ChildLedger&) = delete;
  ChildLedger& operator=(const ChildLedger&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Adds a child this engine has just started (asks the process table for its
  // start time; a process already gone, or a failed `ps`, records nothing) and
  // rewrites the file. Recording a pid again replaces its start text.
  void record(std::uint32_t pid);

  // Drops every live entry whose pid is not in `pids` (the children the engine
  // still holds); rewrites the file when something was dropped or the file is
  // missing. The retained orphans are kept.
  void retain_live(std::span<const std::uint32_t> pids);

  // Tries again to end the retained orphans (and their descendants); keeps
  // what still runs and, when that changed, rewrites the file and logs
  // "orphan_retry reaped= retained= outcome=".
  void retry_orphans();

  // Copies of the two lists, for the reaper's checks and for tests.
  std::vector<LedgerEntry> retained() const;
  std::map<std::uint32_t, std::string> live() const;
  bool has_retained() const;

 private:
  // Rewrites the file from both lists; logs "child_ledger_write err=" when
  // that fails. Called with mutex_ held.
  void persist();

  const std::filesystem::path path_;
  const proctree::PsOptions ps_;
  mutable std::mutex mutex_;                  // guards the two lists; held across the file write that follows a change
  std::vector<LedgerEntry> retained_;         // orphans of an earlier engine still running after the last sweep
  std::map<std::uint32_t, std::string> live_; // this engine's recorded children: pid -> start text
};

}  // namespace reaper
