// What closing an agent's clone on this computer would lose: whether its work
// has landed in the project's history, is pushed without an open pull
// request, exists only in the clone (uncommitted, unpushed, or in a nested
// repository), or whether there is none because the clone is identical to the
// project folder. Runs git and `gh` as child processes and reads both trees:
// blocks its thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/sides/close_verdict/close_case.hpp"
#include "kit/capture.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

struct CloseVerdict {
  CloseCase close_case;
  bool could_not_verify = false;  // the list of unpushed commits could not be read
  friend bool operator==(const CloseVerdict&, const CloseVerdict&) = default;
};

// The limits of the two commands that may reach the network (`git ls-remote`
// and `gh`): 5 s, 1 s between the polite and the forced stop, 8 MiB of each
// stream. A run that cannot start, outlives the deadline, is cut at the cap
// or exits non-zero counts as failed.
subprocess::CaptureBudget close_network_budget();

struct CloseVerdictOptions {
  subprocess::CaptureBudget network = close_network_budget();
};

// The verdict on clone `clone`. `project` (none for an orphaned clone) is
// compared with it only when no nested repository is unsafe and the project
// has a ".git": identical tracked paths, bytes and (unless the clone's
// core.fileMode is false) executable bits, and every untracked path of the
// clone that is neither OS clutter nor matched by `promote_ignore` present by
// name in the project, give NoWork. Otherwise the clone's git state decides;
// a failed `git rev-list @{u}..HEAD` is logged
// ("close_assessment.push_unverified") and sets could_not_verify. Never fails.
CloseVerdict assess_close_verdict(const std::filesystem::path& clone,
                                  const std::optional<std::filesystem::path>& project,
                                  std::span<const std::string> promote_ignore, const CloseVerdictOptions& options = {});

// The nested repositories of `clone` whose work closing it would lose: dirty
// ones, and those with commits (their git directory inside the clone) that
// neither their upstream nor any origin branch holds. Paths relative to the
// clone (invalid UTF-8 replaced), sorted.
std::vector<std::string> unsafe_nested_repos(const std::filesystem::path& clone,
                                             const CloseVerdictOptions& options = {});

// Whether the HEAD commit of `repo` is, or is an ancestor of, a branch head of
// its origin (`git ls-remote --heads origin`, no prompt, within the network
// budget; at most the first 20 heads tried for ancestry). False when any of
// that fails.
bool head_on_origin(const std::filesystem::path& repo, const CloseVerdictOptions& options = {});

// Whether `git status --porcelain` output lists nothing but OS clutter (a
// rename counts by its new path).
bool porcelain_is_clean(std::string_view porcelain);

// The tracked files `git status --porcelain` output names as changed (not
// untracked or ignored ones, not OS clutter; a rename by its new path), in
// its order.
std::vector<std::string> changed_tracked_files(std::string_view porcelain);

}  // namespace agents::clone
