// The child ledger: the process ids (with their start times) of the provider
// children this engine started, kept in a file of the engine directory so that
// a later engine on the same port can end the orphans of one that died.
//
// Contract: thread-safe; record, retain_live and retry_orphans block (they run
// `ps` and write the file): call them on the blocking pool.
#pragma once

#include <cstdint>

namespace reaper {

class ChildLedger {
 public:
  // Adds a child this engine has just started (asks the process table for its
  // start time; a process already gone is not recorded) and rewrites the file.
  void record(std::uint32_t pid);
};

}  // namespace reaper
