// A clone's git bootstrap: before an agent works in a new copy of the project
// folder, its branch is reset onto origin's default branch, untracked files
// carried over from the project are removed, nested repositories are
// fast-forwarded, and the clone is checked to keep its git data inside itself.
// Also the first fetch of a clone that has never seen origin's branches, and
// the origin remotes of a project and its clones kept in step. Runs git:
// blocks its thread; no lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/paths/clone_steps/error.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// Why a clone is made, which decides its bootstrap: a spare (no fetch first,
// nested repositories refreshed after), an agent's clone needed now (a fetch
// first unless the clone fetched in the last 90 s, nested repositories
// refreshed), or an eager clone and a reopened session's (neither).
enum class CloneMode : std::uint8_t { Spare = 0, Launch = 1, Eager = 2 };

// The line of the clone's .git/info/exclude that hides the application's own
// ".vantory-…" files from git.
inline constexpr std::string_view kExcludeLine = ".vantory-*";

// The bootstrap of a new copy: nothing without .git; "cloneGitNotContained"
// when the clone's git data lies outside it (the only failure); else the
// exclude line made sure of, then `git checkout -f -B <branch>
// origin/<branch>` (or the local branch when origin's is missing) and `git
// clean -fd`. A failed checkout or no default branch is a WARN, the working
// copy left as it is. It discards whatever the copy had uncommitted: meant for
// new copies only.
Result<> reset_clone(const std::filesystem::path& clone, CloneMode mode, const GitTiming& timing = {});

// A tree's default branch (default_branch) and whether origin/<branch> is
// known to resolve there.
struct DefaultBranch {
  std::optional<std::string> name;
  bool origin_resolves = false;
};
DefaultBranch look_up_default_branch(const std::filesystem::path& tree);

// The work tree of a new clone that holds only its git data so far, filled
// in the course of its reset: `untracked` after the checkout (the source's
// untracked and ignored entries, which the checkout does not write; answers
// whether it put anything in the tree), `whole` where no checkout happens
// (the source's tree as it is). A failed fill ends the reset with the fill's
// error.
// `branch`, where set, answers the clone's default branch from the tree whose
// refs the clone's are a copy of, looked up while the copy was made.
struct TreeFill {
  std::function<Result<bool>()> untracked;
  std::function<Result<>()> whole;
  std::function<DefaultBranch()> branch = nullptr;
};

// reset_clone on such a clone: the same checkout and `git clean -fd`, with
// the fill between them, so the clone ends as a full copy that reset_clone
// reset would. The checkout writes the tree from an empty index (the copied
// one set aside, and put back where the checkout fails, after every entry
// beside .git is removed and before the whole fill); `git clean` runs only
// when the fill put something in the tree.
Result<> reset_filled_clone(const std::filesystem::path& clone, CloneMode mode, const GitTiming& timing,
                            const TreeFill& fill);

// What a clone holds that a forced checkout and `git clean -fd` would discard:
// Work when `git status` shows changes in the index or the work tree, or
// untracked files other than OS clutter (".DS_Store"), Unreadable when the
// status cannot be read. Ignored files are not counted.
enum class CloneWork : std::uint8_t { None, Work, Unreadable };
CloneWork clone_work(const std::filesystem::path& clone);

// `git pull --ff-only` (network budget, no origin SSH settings) in each
// contained nested repository of the clone; never fails.
void nested_refresh(const std::filesystem::path& clone, const GitTiming& timing = {});

// The first fetch of a clone in use that has no origin/<default branch> yet
// (an origin that was empty when the clone was made, an offline start): all of
// origin's branches fetched, origin/HEAD set, then the clone reset onto the
// branch, unless the reset would lose work: it is skipped with a WARN ("reset
// skipped — ...") when clone_work finds work or cannot read the status, when a
// born HEAD has commits that origin's branch does not contain, or when the
// checkout (`git checkout --no-overwrite-ignore -B`, not forced) fails, as it
// does rather than overwrite an ignored or untracked file of the clone (a
// local ".env" origin's branch has begun to track). "INFO clone_bootstrap
// clone= born= dur_ms=" ends every bootstrap that fetched. Never fails.
void clone_bootstrap(const std::filesystem::path& clone, const GitTiming& timing = {});

// Whether the clone has origin's default branch (origin/<default_branch>
// resolves), the case in which clone_bootstrap does nothing; only reads, so a
// caller may ask while other reads of the clone run.
bool clone_knows_origin_branch(const std::filesystem::path& clone);

// How the origin URLs of a project and of its clone compare (exact texts).
struct OriginSync {
  enum class Kind : std::uint8_t {
    Agree,     // the same URL, or neither has one
    Capture,   // only the clone has one: `url` is the clone's
    Inject,    // only the project has one: `url` is the project's
    Conflict,  // both, and they differ: `url` the project's, `other` the clone's
  };
  Kind kind = Kind::Agree;
  std::string url;
  std::string other;

  bool operator==(const OriginSync&) const = default;
};
OriginSync compare_origins(const std::optional<std::string>& project, const std::optional<std::string>& clone);

// Brings the origin remotes of the project and the clone in step: an origin
// only one of them has is added to the other; a conflict changes nothing and
// keeps the project's (WARN). Origins are only ever added. Runs nothing unless
// both have .git; never fails.
void sync_origin_remote(const std::filesystem::path& project, const std::filesystem::path& clone);
// The same with the project's origin URL read by the caller a moment before.
void sync_origin_remote(const std::filesystem::path& project, const std::filesystem::path& clone,
                        const std::string& project_url);

// Gives a project without an origin the origin of the first candidate folder
// that has .git and an origin; never fails.
void adopt_origin_from_siblings(const std::filesystem::path& project,
                                const std::vector<std::filesystem::path>& candidates);

}  // namespace agents::clone
