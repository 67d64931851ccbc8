// Deferred folders: the node_modules folders a new clone is made without
// (installing them again is slow, cloning an installed tree is cheap). Which
// of them a clone should get and from where (the project folder, or a sibling
// clone that has them installed), and their restore into a published clone:
// in steps of one clone call or one mkdir, in batches with pauses, inside a
// staging folder in the clone's .git that one rename moves into place, so a
// half-copied folder is never visible in the clone.
//
// Everything here blocks its thread (walks, git, copies, pauses): the
// restore runs on a background thread of its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"
#include "kit/io_error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The "node_modules" folders below `root`, relative to it, depth first in
// directory order: links are not followed, ".git" and the other heavy folders
// are not entered, a node_modules is recorded and not entered, unreadable
// folders give nothing.
std::vector<std::filesystem::path> find_node_modules_dirs(const std::filesystem::path& root);

// The candidates a clone defers, in order, each without one trailing '/':
// empty ones, those with a component on the clone's deferral list (".next",
// "target", ... : the heavy folder names but node_modules), OS clutter files
// and those `skip` holds are left out.
std::vector<std::string> deferred_dir_candidates(const std::vector<std::string>& candidates,
                                                 const std::set<std::string, std::less<>>& skip);

// The first candidate folder that is a git checkout, with the node_modules
// folders `git status --porcelain --ignored` lists there as ignored (each as
// git prints it, ending in '/'; possibly none). A path git prints quoted is
// not used: "WARN base seed: skipping quoted ignored path in {folder}".
// None when no candidate is a checkout.
struct IgnoredNodeModules {
  std::filesystem::path checkout;
  std::vector<std::string> folders;
};
std::optional<IgnoredNodeModules> ignored_node_modules(const std::vector<std::filesystem::path>& candidates);

// The deferred folders of a clone of `project`: the project's own
// node_modules folders first, then those the first source clone that is a
// git checkout lists as ignored (ignored_node_modules, in git's order), each
// through deferred_dir_candidates and each relative path once. Unsafe paths
// are dropped.
std::vector<SeededDir> resolve_deferred_dirs(const std::filesystem::path& project,
                                             const std::vector<std::filesystem::path>& sources);

// Whether some <clone_root>/<rel> of `dirs` is missing; false for none.
bool any_deferred_dir_missing(const std::vector<SeededDir>& dirs, const std::filesystem::path& clone_root);

// One step of a folder's restore, relative to the folder being restored:
// make one folder with the source's permission bits, or clone one entry (a
// file, a link or a whole sub-tree) with one clone call.
struct WarmOp {
  enum class Kind : std::uint8_t { CreateDir, Clone };
  Kind kind = Kind::Clone;
  std::filesystem::path rel;

  bool operator==(const WarmOp&) const = default;
};

// The steps that restore the folder `dir`, in directory order: a folder at
// depth 0 or 1 is a CreateDir step followed by the steps of its entries, and
// anything else (files, links, folders at depth 2) one Clone step. The first
// folder or entry type that cannot be read ends it with that error.
kit::IoResult<std::vector<WarmOp>> plan_warm_ops(const std::filesystem::path& dir);

// Applies one step from `source_dir` into `staging_dir`: a Clone step clones
// source/rel to staging/rel (links as links; no cp fallback: a volume that
// cannot share extents fails it), a CreateDir step makes staging/rel (one
// level) and gives it the permission bits of source/rel when they can be read.
kit::IoResult<> apply_warm_op(const WarmOp& op, const std::filesystem::path& source_dir,
                              const std::filesystem::path& staging_dir);

// The guard of one clone root in the process-wide set of restores in flight:
// the root is in the set while the guard lives.
class RestoreSlot {
 public:
  // None when a restore of `clone_root` already holds its slot.
  static std::optional<RestoreSlot> claim(const std::filesystem::path& clone_root);

  RestoreSlot(RestoreSlot&& other) noexcept;
  RestoreSlot& operator=(RestoreSlot&&) = delete;
  RestoreSlot(const RestoreSlot&) = delete;
  RestoreSlot& operator=(const RestoreSlot&) = delete;
  ~RestoreSlot();

 private:
  explicit RestoreSlot(std::filesystem::path clone_root) : root_(std::move(clone_root)) {}
  std::optional<std::filesystem::path> root_;  // none once moved from
};

enum class RestoreOutcome : std::uint8_t {
  Complete = 0,    // every deferred folder is in the clone
  Incomplete = 1,  // something is missing but nothing failed
  Failed = 2,      // a folder was refused or failed to copy
};

// The rhythm of a restore: after every `batch_steps` steps a pause of
// `between_batches`, then, while the busy test says yes, sleeps of
// `busy_sleep`, at most `busy_sleeps` of them a pause.
struct RestorePauses {
  std::size_t batch_steps = 200;
  std::chrono::milliseconds between_batches{15};
  std::chrono::milliseconds busy_sleep{150};
  std::size_t busy_sleeps = 200;
};

// Restores the missing folders of `dirs` into `clone_root`, each copied into a
// staging folder in <clone>/.git/vantory-restore and published by one rename.
// Stale staging folders (of processes that are gone, or of a folder restored
// now) are removed first; the staging root is removed at the end when empty.
// `gate`, when given, is held while steps run and while publishing, and
// released during pauses; `busy` is asked only during pauses. Incomplete at
// once when the clone is missing or another restore of it runs in this
// process; a clone that disappears ends the restore ("INFO
// deferred_restore_aborted dst= reason=dest-gone").
RestoreOutcome restore_deferred_dirs(const std::vector<SeededDir>& dirs, const std::filesystem::path& clone_root,
                                     std::mutex* gate, const std::function<bool()>& busy,
                                     const RestorePauses& pauses = {});

}  // namespace agents::clone
