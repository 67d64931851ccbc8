// git commands that reach origin over the network: built with the SSH
// settings of origin's host (one shared ssh master per origin host, run from
// "/") and run with a time limit, so that a hanging or chatty origin holds its
// caller for at most the limit plus the grace. Blocks its thread: callers keep
// it off io threads and out of any store lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// One finished git process.
struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  subprocess::ExitStatus status;
};

// The options of every network git command: 10 s, 1 s grace, 8 MiB of each
// stream kept.
subprocess::CaptureBudget limited_git_budget();

// The host a remote URL reaches over SSH: the host of "ssh://[user@]host[:port]/…"
// (a bracketed address kept whole) or of the short form "[user@]host:path";
// none for other schemes, local paths ("/srv/r.git", "./a:b") and one-letter
// hosts (a drive letter such as "C:").
std::optional<std::string> ssh_host_of_url(std::string_view url);

// The GIT_SSH_COMMAND text for a control socket path: git hands it to a shell,
// so the path is shell-quoted, and inside it is quoted again for ssh's own
// option parser (which splits at blanks and expands "%" tokens in the folder).
std::string origin_ssh_command(const std::filesystem::path& control_path);

// Adds GIT_SSH_COMMAND and GIT_SSH_VARIANT=ssh for origin's host of `folder`
// (its socket "git-<host>" under $HOME/.vantory/ssh); leaves the command as it
// is when origin has no URL, the URL is not an SSH address, HOME is not set or
// the socket folder cannot be made.
void apply_origin_ssh_env(spawn_gate::Command& command, const std::filesystem::path& folder);

// `git -C <folder> <args...>` through the spawn gate with the origin SSH
// settings; not started.
spawn_gate::Command git_remote_command(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The local runners: `git -C <folder> <args...>` within default_git_budget(),
// standard input closed. None or no when git could not be started (the spawn
// gate closed included), exited otherwise than with 0 or outlived the budget.

// Standard output decoded as UTF-8 with replacement, untrimmed, maybe empty.
std::optional<std::string> git_stdout_raw(const std::filesystem::path& folder, const std::vector<std::string>& args);
// Whether git ran and exited with 0.
bool git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The whole finished run, with LC_ALL=C and LANGUAGE=C so that its messages
// are git's own untranslated ones; none when it could not be started.
std::optional<GitOutput> git_output_c_locale(const std::filesystem::path& folder,
                                             const std::vector<std::string>& args);

// Whether `folder`/.git exists: a folder, a file, or a link that resolves.
bool has_git_dir(const std::filesystem::path& folder);
// Origin's default branch: the target of refs/remotes/origin/HEAD (not checked
// to exist), else "main" when origin/main resolves, else "master" when
// origin/master does.
std::optional<std::string> origin_branch_ref(const std::filesystem::path& folder);
// The branch of a tree: origin's default branch, else the checked-out branch;
// none for a detached head without either.
std::optional<std::string> default_branch(const std::filesystem::path& folder);
// The same, and whether origin/<branch> is known to resolve: set when the
// branch was found as an existing refs/remotes/origin/<branch>, cleared
// otherwise (then unknown). origin/main is looked up on a thread of its own
// while origin/HEAD is read, so a tree without origin/HEAD waits for one git
// run rather than two.
std::optional<std::string> default_branch(const std::filesystem::path& folder, bool& origin_resolves);
// Whether the repository has a commit.
bool head_is_born(const std::filesystem::path& folder);
// `git clean -fd` in a clone: logs how many entries it removed (when any), or
// a WARN when git failed; never fails.
void clear_untracked(const std::filesystem::path& clone);

// Runs a prepared command within `budget` (limited_git_budget() unless a
// caller's timings give another): the finished run whatever its exit status,
// none when git could not be started or outlived the limit.
std::optional<GitOutput> run_git_limited(spawn_gate::Command& command,
                                         const subprocess::CaptureBudget& budget = limited_git_budget());

}  // namespace agents::clone
