// What closing an agent's clone would lose: the answer of
// `agent_close_assessment` and `orphan_close_assessment`, and the
// "assessment" of each row of `project_close_assessment`. Written for the
// web interface only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/clones/sides/close_verdict/close_case.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

struct CloseAssessment {
  // A file that exists only in the clone.
  struct LocalFile {
    std::string file;  // its path
    std::string kind;  // the kind of file, as the clone's promote candidates name it
    bool collision = false;                // it collides with a file of the project
    std::vector<std::string> changed_keys;  // the keys that differ
    std::uint64_t size = 0;                // bytes
    bool baseline = false;                 // Apply of the pending baseline copies it back
  };
  // A folder the scan skipped.
  struct SkippedDir {
    std::string dir;
    std::uint64_t files = 0;  // how many files it holds
  };

  std::string verdict;  // written as "case": "landed", "pushedNoPr", "onlyLocal", "noWork"
  std::optional<std::string> branch;  // for a branch pushed without a pull request
  bool has_remote = false;
  bool dirty = false;  // uncommitted changes
  bool ahead = false;  // commits the remote lacks
  std::vector<LocalFile> local_files;
  std::vector<std::string> nested_unsafe;  // nested repositories that make removal unsafe
  bool could_not_verify = false;
  std::vector<SkippedDir> skipped_dirs;
  // A process working in the clone, which closing it would end.
  struct Process {
    std::uint32_t pid = 0;
    std::string start;    // its start time, as text
    std::string command;  // its command line
  };
  struct Processes {
    std::vector<Process> running;
    bool incomplete = false;  // the scan could not be made: others may run there
  };
  std::optional<Processes> processes;  // none: not asked
  std::vector<std::string> changed_files{};  // tracked files with changes not committed

  // The record of a verdict: "landed" and "pushedNoPr" (with its branch, the
  // only case that has one) with a remote; "onlyLocal" with the verdict's
  // three flags; "noWork" with none. The lists are empty and couldNotVerify
  // false: the caller completes them.
  static CloseAssessment from(const CloseCase& verdict);

  // Appends one compact object to `out`: "case", "branch" (only when there
  // is one), "hasRemote", "dirty", "ahead", "localFiles" (each with
  // "baseline": true when Apply copies it back), "nestedUnsafe",
  // "couldNotVerify", "skippedDirs"; "changedFiles" when there are any; then,
  // when the processes were asked
  // about, "processes" (objects with "pid", "start", "command") and
  // "processScanIncomplete"; empty lists as []. Texts that are not valid
  // UTF-8 are written with U+FFFD. Never fails.
  void to_json(std::string& out) const;
};

}  // namespace agents::clone
