/*
 * Builds git commands whose ssh connections to the same origin host can share one control socket,
 * and runs them under fixed limits. git_remote_command assembles the command and passes it to
 * apply_origin_ssh_env, which reads origin's URL with a git call of its own and sets the
 * environment only once both a host and a socket path are known. The caller then gives the command
 * to run_git_limited, which executes it. No state is kept here between calls.
 */
#include "agents-plugin/clone/git_runner.hpp"

#include <chrono>
#include <utility>

#include "agents-plugin/clone/git.hpp"
#include "agents-plugin/transport/transport.hpp"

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
    // A colon within brackets belongs to the address: "[::1]" ends in "]" and stays whole, while
    // "[::1]:22" is cut at its last colon to "[::1]". An authority such as "git@:22" leaves ":22",
    // which has no host.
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

namespace {

// `text` inside double quotes as ssh's option parser reads them; a "%" is
// doubled when `percent` says so (ssh expands "%" tokens in ControlPath).
void gr_append_ssh_quoted(std::string& out, std::string_view text, bool percent) {
  for (const char c : text) {
    // With `percent` set, a"b%c becomes a\"b%%c.
    if (c == '"' || c == '\\') out += '\\';
    if (percent && c == '%') out += '%';
    out += c;
  }
}

}  // namespace

std::string origin_ssh_command(const std::filesystem::path& control_path) {
  // The folder comes from HOME and may hold anything; the file name is either
  // a control_socket_name (never a "%") or the "%C" that ssh must expand.
  std::string for_ssh = "\"";
  std::string folder = control_path.parent_path().native();
  // A bare file name has an empty folder, where an added slash would move the socket to the root;
  // a folder of "/" already ends in one.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  gr_append_ssh_quoted(for_ssh, folder, true);
  gr_append_ssh_quoted(for_ssh, control_path.filename().native(), false);
  for_ssh += '"';
  // `&&` keeps ssh from starting if the cd fails, and `exec` lets ssh replace the shell. After the
  // cd, a relative control path would resolve against "/".
  return "cd / && exec ssh -o ControlMaster=auto -o ControlPath=" + transport::shell_quote(for_ssh) +
         " -o ControlPersist=600";
}

void apply_origin_ssh_env(spawn_gate::Command& command, const std::filesystem::path& folder) {
  const auto url = git_stdout(folder, {"remote", "get-url", "origin"});
  if (!url) return;
  const auto host = ssh_host_of_url(*url);
  if (!host) return;
  const auto socket = transport::control_socket_path_ensured("git-" + *host);
  if (!socket) return;
  command.env("GIT_SSH_COMMAND", origin_ssh_command(*socket));
  // Git otherwise guesses the ssh flavour from the command's first word, which here is "cd".
  command.env("GIT_SSH_VARIANT", "ssh");
}

spawn_gate::Command git_remote_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  spawn_gate::Command command = spawn_gate::command("git");
  command.arg("-C").arg(folder.native()).args(args);
  apply_origin_ssh_env(command, folder);
  return command;
}

std::optional<GitOutput> run_git_limited(spawn_gate::Command& command) {
  auto run = subprocess::capture_until(command, std::nullopt, limited_git_budget());
  if (!run) return std::nullopt;
  return GitOutput{std::move(run->stdout_bytes), std::move(run->stderr_bytes), run->status};
}

}  // namespace agents::clone
