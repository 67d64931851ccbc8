/*
 * Runs scripts and commands on the remote host over SSH and moves files to and from it with rsync.
 * A copy passes its list through filter_copy_relpaths, gets the SSH options and both path ends
 * from rsync_parts, then feeds rsync the joined list on standard input. A copy whose filtered list
 * is empty succeeds before the transport is looked at, so no child starts. The whole-tree copy
 * takes no list and relies on excludes to hold back repository config files. Failures come back as
 * the error string of the expected value.
 */
#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed_paths.hpp"
#include "agents-plugin/hosts_and_terminals/transport/forwards.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "kit/utf8.hpp"

namespace remote_seed {

namespace {

constexpr std::string_view kNeedsSsh = "remote seed requires an SSH transport";

// Puts the line feed between entries and none after the last, so {"a", "b/c"} becomes "a\nb/c".
// rsync splits the list at line breaks, which is why callers pass paths that filter_copy_relpaths
// has already cleared of them.
std::string join_lines(const std::vector<std::string>& rels) {
  std::string out;
  for (const std::string& r : rels) {
    if (!out.empty()) out += '\n';
    out += r;
  }
  return out;
}

// Gives "Some(23)" for an exit code of 23 and "None" when the status holds no code, so a message
// still tells the two apart.
std::string code_text(const spawn_gate::ExitStatus& status) {
  auto code = status.code();
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Compares whole path components, so "lib/.GIT/hooks/x" matches while ".gitignore" does not, being
// longer than four bytes. Setting bit 0x20 folds the ASCII letters to lower case; on a file system
// that ignores case, ".GIT" and ".git" are the same folder.
bool has_git_component(std::string_view rel) {
  std::size_t start = 0;
  // The bound includes size() so that a path ending in "/" gets one last, empty component; start
  // then moves past the end and the loop stops.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    if (part.size() == 4 && (part[0] == '.') && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't')
      return true;
    start = slash + 1;
  }
  return false;
}

// rsync over the host's master: its remote shell options and the local folder
// as rsync reads it.
struct RsyncParts {
  std::vector<std::string> ssh;
  std::string local;
  std::string alias;
};

// Fails when the transport is not SSH or when the local folder has no form rsync can read. The
// local path comes back without an added slash; callers append "/" themselves.
std::expected<RsyncParts, std::string> rsync_parts(const transport::Transport& t, const std::filesystem::path& local) {
  const auto* ssh = std::get_if<transport::Transport::Ssh>(&t.where);
  if (!ssh) return std::unexpected(std::string(kNeedsSsh));
  auto mapped = transport::rsync_local_path(std::nullopt, local);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return RsyncParts{transport::rsync_master_args(ssh->control_path), std::move(*mapped), ssh->alias};
}

// An rsync pattern matching `rel` literally (its wildcards escaped).
std::string literal_pattern(std::string_view rel) {
  std::string out;
  for (char c : rel) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The config files of the submodule repositories kept in `git_dir`'s
// modules folder (a module's name may hold "/"), relative to `root`.
void module_configs(const std::filesystem::path& root, const std::filesystem::path& git_dir,
                    std::vector<std::string>& out) {
  std::vector<std::filesystem::path> pending = {git_dir / "modules"};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    // A missing or unreadable folder sets ec and yields no entries, so a project without
    // submodules adds no pattern.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // is_directory follows links, so the link test is needed too: without it a link to a parent
      // folder could keep the walk going round.
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      const std::filesystem::path sub = it->path();
      // A HEAD file marks a repository; a folder without one is taken as part of a module name and
      // searched further. For .git/modules/libs/zlib, "libs" is descended into and "zlib" gives
      // "/.git/modules/libs/zlib/config". Submodules of that submodule are then looked for in its
      // own modules folder.
      if (std::filesystem::exists(sub / "HEAD", ec)) {
        // The leading "/" ties the pattern to the top of the transfer, and escaping keeps a module
        // named "lib[1]" from being read as a character class.
        out.push_back("/" + literal_pattern(sub.lexically_relative(root).generic_string()) + "/config");
        pending.push_back(sub / "modules");
      } else {
        pending.push_back(sub);
      }
    }
  }
}

// The rsync excludes that keep every repository config file of `folder` on
// this computer (their remotes, http headers, url rewrites and credential
// helpers may carry its credentials): ".git/config" at any depth, the
// tree's and those of the repositories inside it, and the config of each
// submodule repository in the folder's .git/modules.
std::vector<std::string> repository_config_excludes(const std::filesystem::path& folder) {
  std::vector<std::string> out = {".git/config"};
  module_configs(folder, folder / ".git", out);
  return out;
}

}  // namespace

std::expected<host::RemoteShellResult, std::string> SshCloneHost::run_status(std::string_view script) const {
  return run_remote_script(transport_, script);
}

// The exit status is not carried into ScriptOutput, so a caller that must tell a failed script
// from a successful one needs run_status.
std::expected<ScriptOutput, std::string> SshCloneHost::run_script(std::string_view script) const {
  auto ran = run_remote_script(transport_, script);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return ScriptOutput{std::move(ran->out), std::move(ran->stderr_detail)};
}

std::expected<std::string, std::string> SshCloneHost::run_with_stdin(std::string_view command,
                                                                     std::string_view input) const {
  std::optional<spawn_gate::Command> cmd = transport_.command({"bash", "-c", std::string(command)});
  if (!cmd) return std::unexpected(std::string(kNeedsSsh));
  auto ran = transport::remote_exec_capped(*cmd, input, std::chrono::seconds(120));
  if (!ran) return std::unexpected(std::move(ran.error()));
  // 255 is the code ssh itself exits with on a connection failure. A remote command that ends with
  // 255 is reported the same way.
  if (ran->exit_code == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  return kit::lossy_utf8(ran->out);
}

std::expected<void, std::string> SshCloneHost::copy_up(const std::filesystem::path& root,
                                                       const std::vector<std::string>& rels,
                                                       std::string_view remote_dir) const {
  // Filtering comes before rsync_parts, so an empty list succeeds even on a transport that is not
  // SSH.
  const std::vector<std::string> kept = filter_copy_relpaths(rels);
  if (kept.empty()) return {};
  auto parts = rsync_parts(transport_, root);
  if (!parts) return std::unexpected(std::move(parts.error()));
  spawn_gate::Command rsync = spawn_gate::command("rsync");
  // Every listed file is sent: the caller copies what it found changed, and
  // a change within the second of the last copy has the size and time that
  // rsync's own quick check would take for the same file.
  rsync.args({"-az", "--ignore-times", "--files-from=-"})
      .args(parts->ssh)
      .args({parts->local + "/", fmt::format("{}:{}/", parts->alias, remote_dir)});
  const std::string list = join_lines(kept);
  auto ran = transport::run_with_budget(rsync, list, transport::remote_budget(std::chrono::seconds(600)), "rsync");
  if (!ran) return std::unexpected(std::move(ran.error()));
  // Checked ahead of the exit status: rsync can finish normally on a list that was cut short,
  // having copied just the paths it received.
  if (!ran->stdin_complete) {
    applog::warn("remote_seed: writing rsync files-from failed", "");
    return std::unexpected(std::string("rsync config up did not receive its file list"));
  }
  if (!ran->status.success()) return std::unexpected("rsync config up exited code=" + code_text(ran->status));
  return {};
}

std::expected<void, std::string> SshCloneHost::copy_tree_up(const std::filesystem::path& folder,
                                                            std::string_view remote_dir) const {
  auto parts = rsync_parts(transport_, folder);
  if (!parts) return std::unexpected(std::move(parts.error()));
  spawn_gate::Command rsync = spawn_gate::command("rsync");
  std::vector<std::string> args = {"-az"};
  for (std::string_view ex : {"node_modules", "target", "dist", "build", ".next", ".venv", "__pycache__", ".DS_Store",
                              "Thumbs.db"})
    args.push_back("--exclude=" + std::string(ex));
  // These patterns assume the source path ends in "/", which makes the folder itself the transfer
  // root. Without that slash the paths would begin with the folder's name, and the anchored
  // submodule patterns would no longer match.
  for (const std::string& ex : repository_config_excludes(folder)) args.push_back("--exclude=" + ex);
  args.insert(args.end(), parts->ssh.begin(), parts->ssh.end());
  args.insert(args.end(), {parts->local + "/", fmt::format("{}:{}/", parts->alias, remote_dir)});
  rsync.args(args);
  auto ran = transport::run_with_budget(rsync, std::nullopt, transport::remote_budget(std::chrono::seconds(1800)),
                                        "rsync");
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->status.success()) return std::unexpected("rsync tree up failed (code " + code_text(ran->status) + ")");
  return {};
}

std::vector<std::string> filter_copy_relpaths(const std::vector<std::string>& rels) {
  DroppedRelpaths dropped;
  std::vector<std::string> kept = rsync_list_paths(rels, dropped);
  warn_dropped_relpaths(dropped);
  return kept;
}

std::expected<void, std::string> rsync_promote_down(const SshCloneHost& host, std::string_view remote_clone,
                                                    const std::filesystem::path& local,
                                                    const std::vector<std::string>& rels) {
  // Paths inside a ".git" folder are dropped after the general filter, so a promotion cannot
  // overwrite the project's own repository data, such as its config or hooks.
  std::vector<std::string> kept;
  for (std::string& r : filter_copy_relpaths(rels))
    if (!has_git_component(r)) kept.push_back(std::move(r));
  if (kept.empty()) return {};
  auto parts = rsync_parts(host.transport(), local);
  if (!parts) return std::unexpected(std::move(parts.error()));
  spawn_gate::Command rsync = spawn_gate::command("rsync");
  // Permissions and times are kept, but -a is not used: without -l symbolic links are skipped
  // rather than recreated locally, and owner and group are not carried over.
  rsync.args({"-ptz", "--files-from=-"})
      .args(parts->ssh)
      .args({fmt::format("{}:{}/", parts->alias, remote_clone), parts->local + "/"});
  const std::string list = join_lines(kept);
  auto ran = transport::run_with_budget(rsync, list, transport::remote_budget(std::chrono::seconds(1800)),
                                        "rsync down");
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->stdin_complete) {
    applog::warn("remote_seed: writing rsync-down files-from failed", "");
    return std::unexpected(std::string("rsync promote-down did not receive its file list"));
  }
  if (!ran->status.success()) {
    applog::warn("remote_seed: rsync promote-down exited",
                 fmt::format("code={} files={}", code_text(ran->status), kept.size()));
    return std::unexpected("rsync promote-down exited with code " + code_text(ran->status));
  }
  return {};
}

}  // namespace remote_seed
