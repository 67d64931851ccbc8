// The files of an agent's clone that git does not carry and that the agent
// changed or added, offered for promotion into the project folder before the
// clone goes: each new to the project or replacing a project file, with
// whether the project's own copy changed meanwhile, the dotenv keys that
// differ and the clone file's size. One algorithm for a clone on this
// computer and a remote one: the clone is seen through its side. Reads files
// (and, for a local side, runs git): blocks its thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

enum class PromoteKind : std::uint8_t {
  Added,     // the project has no such file
  Modified,  // it replaces the project's file
  Removed,   // never offered by assess_promote
};

struct PromoteCandidate {
  std::string rel;                        // as the side listed it
  std::vector<std::string> changed_keys;  // dotenv files only, sorted
  std::uint64_t size = 0;                 // the clone file's bytes; 0 when not known
  bool collision = false;                 // the project's copy is not the one the clone started from
  PromoteKind kind = PromoteKind::Added;
  friend bool operator==(const PromoteCandidate&, const PromoteCandidate&) = default;
};

struct PromoteAssessment {
  std::vector<PromoteCandidate> candidates;  // in the side's order
  bool incomplete = false;                   // a listing failed or a file could not be read
  friend bool operator==(const PromoteAssessment&, const PromoteAssessment&) = default;
};

// The candidates of the side's meaningful paths (`promote_ignore` applied),
// in its order, leaving out files that vanished, files whose fingerprint
// equals the baseline's (`baseline` null when the clone has none: then every
// path counts as absent from it), files equal to the project's, and paths
// that could name a file outside the project. A dotenv file (a name
// beginning with ".env") lists the keys that differ from the project's copy,
// every key when it is added. Without a project root (a clone no project
// owns any more) every such file is added. Never fails: what could not be
// read only sets `incomplete`.
PromoteAssessment assess_promote(const CloneSide& side, const std::optional<std::filesystem::path>& project_root,
                                 const Fingerprints* baseline, std::span<const std::string> promote_ignore);

// The interface record of a candidate.
using PromoteFileWire = CloseAssessment::LocalFile;

// kind "added" or "modified" ("removed" for the kind assess_promote never
// gives).
PromoteFileWire to_wire(PromoteCandidate candidate);
std::vector<PromoteFileWire> to_wire(std::vector<PromoteCandidate> candidates);

}  // namespace agents::clone
