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

// Runs a prepared command with limited_git_budget(): the finished run whatever
// its exit status, none when git could not be started or outlived the limit.
std::optional<GitOutput> run_git_limited(spawn_gate::Command& command);

}  // namespace agents::clone
