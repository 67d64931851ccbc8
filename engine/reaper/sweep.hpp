// The orphan sweep: at start-up, the processes that the child ledger of an
// earlier engine on the same port still lists, and that still run under the
// same pid and start time, are ended together with their descendants; what
// survives stays in the ledger. The reaping step is shared with the reaper's
// periodic retry of those survivors (ChildLedger::retry_orphans).
//
// Everything here blocks (it runs `ps`, signals and waits up to about 2.5 s
// plus the `ps` runs, each bounded by its own deadline): run it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/proctree/proctree.hpp"
#include "engine/reaper/ledger.hpp"

namespace reaper {

// What a sweep or a retry did.
struct SweepReport {
  std::vector<LedgerEntry> retained{};  // still running after the termination: the ledger keeps them
  // "nothing", "sigterm", "sigkill", "survived", "unreadable", or for the
  // sweep only "ledgerUnreadable".
  std::string_view outcome = "nothing";
  std::uint64_t reaped = 0;  // processes of the terminated trees that no longer run
};

// The start-up sweep over the ledger at `path`. A missing ledger gives
// "nothing" and touches nothing. An unreadable one (not UTF-8, a line that
// does not parse) is left as it is, nothing is signalled, and WARN
// "orphan_sweep reaped=0 retained=0 outcome=ledgerUnreadable" is logged.
// Otherwise the listed processes are reaped, the file is rewritten with the
// survivors (or removed when none survived), and "orphan_sweep reaped=
// retained= outcome=" is logged, at WARN when something survived.
SweepReport sweep_orphans(const std::filesystem::path& path, const proctree::PsOptions& ps = {});

// Ends the trees of the entries that still run (SIGTERM, 2 s, SIGKILL, 0.5 s)
// and reports the survivors. With an unreadable process table every entry is
// kept ("unreadable") and nothing is signalled. Touches no file, logs nothing.
SweepReport reap_orphans(std::span<const LedgerEntry> entries, const proctree::PsOptions& ps = {});

// The entries (pid, start) of the snapshot's members still present in the
// table, by pid ascending; for a pid listed twice the later row wins.
std::vector<LedgerEntry> survivors(const proctree::Snapshot& snapshot, const proctree::Table& table);

}  // namespace reaper
