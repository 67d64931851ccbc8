/*
 * Prepares and runs git commands for clones and works out which branch a tree belongs to. A
 * network command is built by git_remote_command, which first reads origin's URL with a local git
 * run and, for an SSH address, sets the environment that makes git share a master connection;
 * run_git_limited then runs it. The local runners share gr_run_local, and the branch lookups fall
 * back from origin/HEAD to origin/main, origin/master and the checked-out branch. Nothing is
 * cached, so a repeated branch lookup runs git again.
 */
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"

#include <chrono>
#include <future>
#include <string_view>
#include <system_error>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {

subprocess::CaptureBudget limited_git_budget() {
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(10);
  budget.grace = std::chrono::seconds(1);
  budget.stdout_cap = std::size_t{8} << 20;
  budget.stderr_cap = std::size_t{8} << 20;
  return budget;
}

std::optional<std::string> ssh_host_of_url(std::string_view url) {
  const std::string_view u = trim_white_space(url);
  if (u.empty()) return std::nullopt;
  constexpr std::string_view kSsh = "ssh://";
  if (u.starts_with(kSsh)) {
    std::string_view authority = u.substr(kSsh.size());
    authority = authority.substr(0, authority.find('/'));
    std::string_view host = authority;
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // A host that ends in "]" has no port, so the colons of "[::1]" are left alone, while
    // "[::1]:22" is cut at its last colon and gives "[::1]".
    if (host.find(':') != std::string_view::npos && !host.ends_with(']')) {
      const auto colon = host.rfind(':');
      if (colon == 0) return std::nullopt;
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    return std::string(host);
  }
  if (u.find("://") != std::string_view::npos) return std::nullopt;
  const auto colon = u.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view before = u.substr(0, colon);
  if (before.find('/') != std::string_view::npos) return std::nullopt;  // a local path
  if (const auto at = before.rfind('@'); at != std::string_view::npos) before = before.substr(at + 1);
  if (before.size() < 2) return std::nullopt;  // a drive letter, or nothing
  return std::string(before);
}

std::string origin_ssh_command(const std::filesystem::path& control_path) {
  // git hands the text to a shell; ssh's own option parser reads the path.
  return "cd / && exec ssh -o ControlMaster=auto -o " + transport::shell_quote(transport::control_path_option(control_path)) +
         " -o ControlPersist=600";
}

void apply_origin_ssh_env(spawn_gate::Command& command, const std::filesystem::path& folder) {
  // This starts a git child of its own under the default budget, so merely preparing a network
  // command can block. `get-url` also applies url.insteadOf rewrites, so the host is the one git
  // will really contact.
  const auto url = git_stdout(folder, {"remote", "get-url", "origin"});
  if (!url) return;
  const auto host = ssh_host_of_url(*url);
  if (!host) return;
  const auto socket = transport::control_socket_path_ensured("git-" + *host);
  if (!socket) return;
  command.env("GIT_SSH_COMMAND", origin_ssh_command(*socket));
  // git otherwise judges the kind of ssh by the first word of the command, which here is "cd".
  command.env("GIT_SSH_VARIANT", "ssh");
}

spawn_gate::Command git_remote_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  spawn_gate::Command command = spawn_gate::command("git");
  command.arg("-C").arg(folder.native()).args(args);
  apply_origin_ssh_env(command, folder);
  return command;
}

namespace {

// A run that exited with an error is still returned: git_stdout_raw and git_ok test the status
// themselves, while git_output_c_locale hands it on with the messages.
std::optional<GitOutput> gr_run_local(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      bool c_locale) {
  spawn_gate::Command command = spawn_gate::command("git");
  command.arg("-C").arg(folder.native()).args(args);
  if (c_locale) command.env("LC_ALL", "C").env("LANGUAGE", "C");
  auto run = subprocess::capture_until(command, std::nullopt, default_git_budget());
  // A cut standard output is no answer rather than a wrong one.
  if (!run || run->stdout_truncated) return std::nullopt;
  return GitOutput{std::move(run->stdout_bytes), std::move(run->stderr_bytes), run->status};
}

}  // namespace

std::optional<std::string> git_stdout_raw(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto run = gr_run_local(folder, args, false);
  if (!run || !run->status.success()) return std::nullopt;
  return kit::lossy_utf8(run->stdout_bytes);
}

bool git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  const auto run = gr_run_local(folder, args, false);
  // A run whose standard output passed the cap counts as a no as well, since gr_run_local gives
  // nothing for it.
  return run && run->status.success();
}

std::optional<GitOutput> git_output_c_locale(const std::filesystem::path& folder,
                                             const std::vector<std::string>& args) {
  return gr_run_local(folder, args, true);
}

bool has_git_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  // With the error code, a folder that cannot be examined answers false instead of throwing.
  return std::filesystem::exists(folder / ".git", ec);  // follows a link
}

namespace {

std::optional<std::string> gr_origin_ref(const std::filesystem::path& folder, const char* branch) {
  // The full ref path keeps a local branch or tag that happens to be called "origin/main" from
  // matching. Callers use only whether there is an answer, not the commit id in it.
  return git_stdout(folder, {"rev-parse", "--verify", std::string("refs/remotes/origin/") + branch});
}

// origin_branch_ref, and whether the branch was found as an existing ref.
// With `at_once` origin/main is looked up while origin/HEAD is read, for the
// common tree whose origin/HEAD is missing (a project pushed to its origin
// rather than cloned from it); the answer is the same.
std::optional<std::string> gr_origin_branch_ref(const std::filesystem::path& folder, bool& resolves, bool at_once) {
  resolves = false;
  // A future from std::async waits for its thread when destroyed, so even the early return for
  // origin/HEAD lasts until the origin/main lookup has ended.
  std::future<std::optional<std::string>> main_ref;
  if (at_once) {
    try {
      // The deadline belongs to a thread: the capture reads it on the calling thread, and `scope`
      // puts it in force on the new one, so that both lookups obey the same limit.
      main_ref = std::async(std::launch::async, [folder, deadline = subprocess::ThreadDeadline::current()] {
        const subprocess::ThreadDeadline scope(deadline);
        return gr_origin_ref(folder, "main");
      });
    } catch (const std::system_error&) {
      // looked up in turn below
    }
  }
  constexpr std::string_view kOrigin = "origin/";
  // The short form "origin/trunk" becomes "trunk". `resolves` stays false on this path, because
  // the target's existence is not checked.
  if (const auto head = git_stdout(folder, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      head && head->size() > kOrigin.size() && head->starts_with(kOrigin))
    return head->substr(kOrigin.size());
  for (const char* branch : {"main", "master"}) {
    // get() may be called once per future, which holds because "main" comes up once in the list.
    // If the thread could not be started, the future is invalid and the lookup runs here.
    const bool looked_up = main_ref.valid() && std::string_view(branch) == "main";
    if (looked_up ? main_ref.get() : gr_origin_ref(folder, branch)) {
      resolves = true;
      return std::string(branch);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> origin_branch_ref(const std::filesystem::path& folder) {
  bool resolves = false;
  return gr_origin_branch_ref(folder, resolves, false);
}

namespace {

std::optional<std::string> gr_default_branch(const std::filesystem::path& folder, bool& origin_resolves,
                                             bool at_once) {
  if (auto origin = gr_origin_branch_ref(folder, origin_resolves, at_once)) return origin;
  auto head = git_stdout(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  // For a detached head git prints the literal word "HEAD", which is not a branch name.
  if (!head || *head == "HEAD") return std::nullopt;
  return head;
}

}  // namespace

std::optional<std::string> default_branch(const std::filesystem::path& folder) {
  bool resolves = false;
  return gr_default_branch(folder, resolves, false);
}

std::optional<std::string> default_branch(const std::filesystem::path& folder, bool& origin_resolves) {
  // Asking for `origin_resolves` also selects the threaded lookup; the one-argument form runs its
  // lookups one after another.
  return gr_default_branch(folder, origin_resolves, true);
}

bool head_is_born(const std::filesystem::path& folder) {
  return git_stdout(folder, {"rev-parse", "--verify", "HEAD"}).has_value();
}

void clear_untracked(const std::filesystem::path& clone) {
  const auto out = git_stdout_raw(clone, {"clean", "-fd"});
  if (!out) {
    applog::warn("clone", enginelog::escaped(kit::lossy_utf8(clone.native())) +
                              ": `git clean -fd` failed — untracked files from the base kept");
    return;
  }
  std::size_t removed = 0;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (rest.substr(0, nl).starts_with("Removing ")) ++removed;
    // A last line without a newline was taken whole by substr(0, npos), and the empty view then
    // ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (removed != 0)
    applog::info("clone_untracked_cleared",
                 "clone=" + enginelog::value(clone.string()) + " removed=" + std::to_string(removed));
}

// The output may be incomplete: unlike gr_run_local, this does not turn a cut standard output into
// no answer.
std::optional<GitOutput> run_git_limited(spawn_gate::Command& command, const subprocess::CaptureBudget& budget) {
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return std::nullopt;
  return GitOutput{std::move(run->stdout_bytes), std::move(run->stderr_bytes), run->status};
}

}  // namespace agents::clone
