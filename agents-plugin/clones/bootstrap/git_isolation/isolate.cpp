#include "agents-plugin/clones/bootstrap/git_isolation/isolate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"
#include "agents-plugin/clones/copy/clone_copy/copy.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/capture.hpp"
#include "kit/path_within.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIsoGitdirTag = "gitdir:";
// Where a git directory may carry a core.worktree, in the order examined.
constexpr std::string_view kIsoConfigFiles[] = {"config", "config.worktree"};

kit::IoError iso_io(const std::error_code& ec) { return kit::from_errno(ec.value()); }

std::string iso_text(const fs::path& path) { return kit::lossy_utf8(path.native()); }

// The key=value form of a clone's path in a log line.
std::string iso_clone_field(const fs::path& clone) { return "clone=" + enginelog::value(iso_text(clone)); }

void iso_log_shape(const fs::path& clone, std::string_view shape) {
  applog::info("clone_isolated", iso_clone_field(clone) + " shape=" + std::string(shape));
}

// "clone <C>: <what>" as a free-text WARN line.
void iso_warn(const fs::path& clone, std::string_view what) {
  applog::warn("clone", enginelog::escaped(iso_text(clone)) + ": " + std::string(what));
}

// The bytes of a regular file (links followed). Anything else is refused
// before it is read, so that a pipe in a git directory cannot hold isolation.
kit::IoResult<std::string> iso_read_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(kit::last_error());
  struct stat st {};
  const int stat_err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (stat_err != 0 || !S_ISREG(st.st_mode)) {
    const int err = stat_err != 0 ? stat_err : EINVAL;
    ::close(fd);
    return std::unexpected(kit::from_errno(err));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(kit::from_errno(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The git directory named by the text of a ".git" file, relative to `base`
// unless absolute; none when the text has no usable "gitdir:" line.
std::optional<fs::path> iso_gitdir_of(std::string_view bytes, const fs::path& base) {
  const std::string_view text = trim_white_space(bytes);
  if (!text.starts_with(kIsoGitdirTag)) return std::nullopt;
  const std::string_view rest = trim_white_space(text.substr(kIsoGitdirTag.size()));
  if (rest.empty()) return std::nullopt;
  return base / fs::path(std::string(rest));
}

std::optional<fs::path> iso_real(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

std::string iso_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> iso_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Whether `entry`, in the worktree registrations of a clone's .git folder, is
// one the clone holds only because it was copied from the project. `git
// worktree add` records the worktree's ".git" file in the registration's
// "gitdir", and that file names the registration back. The clone's own
// registrations (made in it, wherever their worktree lies) lead back to
// `entry`; a copied one names a worktree whose ".git" leads elsewhere, to the
// project's registration, and git run in the clone could rewrite or remove
// that worktree through it. Kept: a registration whose worktree folder is gone
// or whose "gitdir" says nothing (git can reach nothing through it; `git
// worktree prune` is the clone owner's call). Dropped: anything that is not a
// real folder (a link into the project's registrations, say) and every
// registration whose existing worktree does not lead back to it.
bool iso_copied_registration(const fs::path& entry) {
  std::error_code ec;
  if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) return true;
  const auto recorded = iso_read_bytes(entry / "gitdir");
  if (!recorded) return false;
  const std::string_view text = trim_white_space(*recorded);
  if (text.empty()) return false;
  const fs::path worktree_git = entry / fs::path(std::string(text));  // an absolute path replaces `entry`
  if (!fs::exists(fs::symlink_status(worktree_git.parent_path(), ec))) return false;
  const auto bytes = iso_read_bytes(worktree_git);
  if (!bytes) return true;
  const auto back = iso_gitdir_of(*bytes, worktree_git.parent_path());
  if (!back) return true;
  const auto back_real = iso_real(*back);
  const auto own_real = iso_real(entry);
  return !back_real || !own_real || !kit::same_path_as_written(back_real->native(), own_real->native());
}

// Drops the copied registrations of the clone's .git folder (see
// iso_copied_registration; every one of a fresh copy), and the registrations
// folder once it is empty;
// a registrations folder that is a link goes itself, never its target.
// Whether anything was dropped.
Result<bool> iso_drop_copied_registrations(const fs::path& clone, GitDirOf of) {
  const fs::path registrations = clone / ".git" / "worktrees";
  const std::string failure = "drop copied worktree registrations in " + clone.string();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(registrations, ec);
  if (!fs::exists(status)) return false;
  if (status.type() != fs::file_type::directory) {
    fs::remove(registrations, ec);
    if (ec) return std::unexpected(io_failure(failure, iso_io(ec)));
    return true;
  }
  std::vector<fs::path> copied;
  for (fs::directory_iterator it(registrations, ec), end; !ec && it != end; it.increment(ec)) {
    if (of == GitDirOf::FreshCopy || iso_copied_registration(it->path())) copied.push_back(it->path());
  }
  if (ec) return std::unexpected(io_failure(failure, iso_io(ec)));
  if (copied.empty()) return false;
  for (const fs::path& entry : copied) {
    if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
      fs::remove_all(entry, ec);
    } else {
      fs::remove(entry, ec);  // a link itself, never its target
    }
    if (ec) return std::unexpected(io_failure(failure, iso_io(ec)));
  }
  if (fs::is_empty(registrations, ec) && !ec) fs::remove(registrations, ec);
  return true;
}

// A `.git` file "gitdir: <G>" in the clone `clone`: replaced by a private copy
// of the repository G belongs to.
Result<> iso_isolate_pointer(const fs::path& clone, const fs::path& dot_git) {
  const std::string shown = clone.string();
  auto bytes = iso_read_bytes(dot_git);
  if (!bytes) return std::unexpected(io_failure("read the `.git` pointer of " + shown, bytes.error()));
  const auto pointed = iso_gitdir_of(*bytes, clone);
  if (!pointed) return std::unexpected(Error{"clone " + shown + ": `.git` is a file with no `gitdir:` pointer", ""});

  std::error_code ec;
  const fs::file_status pointed_status = fs::status(*pointed, ec);
  if (ec || !fs::exists(pointed_status)) {
    iso_warn(clone, "`.git` points at a git dir that does not exist");
    return {};
  }
  const fs::path gitdir = fs::canonical(*pointed, ec);
  if (ec) return std::unexpected(io_failure("resolve the `gitdir:` pointer of " + shown, iso_io(ec)));
  const fs::path root = fs::canonical(clone, ec);
  if (ec) return std::unexpected(io_failure("canonicalize clone " + shown, iso_io(ec)));
  if (kit::lies_within(gitdir.native(), root.native())) return {};  // already the clone's own

  const fs::path common = read_commondir(gitdir).value_or(gitdir);
  const fs::path staging = clone / kGitIsolatingName;
  remove_path_quietly(staging);  // a leftover of an earlier run that failed

  // The private copy is completed while the pointer still stands.
  if (auto copied = clone_or_cp_tree(common, staging); !copied) {
    return std::unexpected(chained("copy the repository git dir into " + shown, copied.error()));
  }
  // Every registration of the copied repository is the project's.
  if (fs::exists(fs::symlink_status(staging / "worktrees", ec))) {
    fs::remove_all(staging / "worktrees", ec);
    if (ec) return std::unexpected(io_failure("drop worktree registrations in " + shown, iso_io(ec)));
  }
  if (!kit::same_path_as_written(common.native(), gitdir.native())) {
    // A linked worktree: its HEAD, index and state replace the main worktree's.
    for (const std::string_view entry : kPerWorktreeEntries) {
      const fs::path from = gitdir / entry;
      const fs::path to = staging / entry;
      remove_path_quietly(to);
      std::error_code exists_ec;
      if (!fs::exists(from, exists_ec)) continue;
      if (auto carried = copy_entry(from, to); !carried) {
        return std::unexpected(
            chained("carry " + std::string(entry) + " over into the git dir of " + shown, carried.error()));
      }
    }
  }

  if (!fs::remove(dot_git, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(io_failure("remove the `.git` pointer of " + shown, iso_io(ec)));
  }
  fs::rename(staging, dot_git, ec);
  if (ec) return std::unexpected(io_failure("publish the isolated git dir of " + shown, iso_io(ec)));

  if (auto cleared = clear_clone_core_worktree(clone); !cleared) return std::unexpected(cleared.error());
  (void)git_ok(clone, {"config", "core.bare", "false"});  // a worktree of a bare repository

  const Containment where = git_containment(clone, clone);
  if (where != Containment::Contained) {
    return std::unexpected(Error{"clone " + shown + ": git still resolves the " +
                                     std::string(containment_text(where)) + " outside the clone after isolation",
                                 ""});
  }
  iso_log_shape(clone, "gitdir-pointer");
  return {};
}

}  // namespace

Result<> isolate_git_dir(const fs::path& clone, GitDirOf of) {
  const std::string shown = clone.string();
  const fs::path dot_git = clone / ".git";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dot_git, ec);
  if (!fs::exists(status)) return {};  // nothing to isolate

  switch (status.type()) {
    case fs::file_type::directory: {
      auto dropped = iso_drop_copied_registrations(clone, of);
      if (!dropped) return std::unexpected(dropped.error());
      if (*dropped) iso_log_shape(clone, "registrations");
      auto cleared = clear_clone_core_worktree(clone);
      if (!cleared) return std::unexpected(cleared.error());
      if (*cleared) iso_log_shape(clone, "core-worktree");
      return {};
    }
    case fs::file_type::regular: return iso_isolate_pointer(clone, dot_git);
    case fs::file_type::symlink: {
      // A link is never copied or replaced: it is only accepted or refused.
      const fs::path root = fs::canonical(clone, ec);
      if (ec) return std::unexpected(io_failure("canonicalize clone " + shown, iso_io(ec)));
      const fs::path target = fs::canonical(dot_git, ec);
      if (ec) return std::unexpected(io_failure("resolve the `.git` symlink of " + shown, iso_io(ec)));
      if (kit::lies_within(target.native(), root.native())) return {};
      return std::unexpected(Error{"clone " + shown + ": `.git` is a symlink to a git dir outside the clone", ""});
    }
    default:
      return std::unexpected(Error{"clone " + shown + ": `.git` is neither a file nor a directory", ""});
  }
}

Result<bool> clear_clone_core_worktree(const fs::path& clone) {
  std::error_code ec;
  const fs::path root = fs::canonical(clone, ec);
  if (ec) return std::unexpected(io_failure("canonicalize clone " + clone.string(), iso_io(ec)));
  return clear_core_worktree(clone, clone / ".git", root);
}

Result<bool> clear_core_worktree(const fs::path& repo, const fs::path& git_dir, const fs::path& clone_root) {
  bool removed = false;
  for (const std::string_view name : kIsoConfigFiles) {
    const fs::path file = git_dir / name;
    const auto bytes = iso_read_bytes(file);
    if (!bytes) continue;
    // Most configurations never mention it: no git run for them.
    if (iso_ascii_lower(*bytes).find("worktree") == std::string::npos) continue;
    const auto values = git_config_file(repo, file, "--get-all", "core.worktree");
    if (!values) continue;  // no such key, or a file git cannot read
    for (const std::string_view line : iso_lines(*values)) {
      const std::string_view value = trim_white_space(line);
      if (value.empty()) continue;
      const auto target = iso_real(git_dir / fs::path(std::string(value)));
      if (target && kit::lies_within(target->native(), clone_root.native())) continue;
      const std::string failure =
          "clone repo " + repo.string() + ": could not remove the copied `core.worktree` from " + file.string();
      // git writes a configuration through a link: a file that lives outside
      // the clone (the project's own, say) is never changed from here.
      const auto real_file = iso_real(file);
      if (!real_file || !kit::lies_within(real_file->native(), clone_root.native())) {
        return std::unexpected(Error{failure, "the file lies outside the clone"});
      }
      if (!git_config_file(repo, file, "--unset-all", "core.worktree")) return std::unexpected(Error{failure, ""});
      removed = true;
      break;
    }
  }
  return removed;
}

std::optional<std::string> git_config_file(const fs::path& repo, const fs::path& file, std::string_view a1,
                                           std::string_view a2) {
  // After -C, git reads a relative --file or --work-tree from inside `repo`.
  std::error_code ec;
  const fs::path repo_abs = fs::absolute(repo, ec);
  if (ec) return std::nullopt;
  const fs::path file_abs = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  spawn_gate::Command command = spawn_gate::command("git");
  command.arg("-C")
      .arg(repo_abs.native())
      .arg("--work-tree")
      .arg(repo_abs.native())
      .arg("config")
      .arg("--file")
      .arg(file_abs.native())
      .arg(std::string(a1))
      .arg(std::string(a2));
  auto run = subprocess::capture_until(command, std::nullopt, default_git_budget());
  if (!run || run->stdout_truncated || !run->status.success()) return std::nullopt;
  // The bytes as git printed them: a path is bytes, not text.
  return std::move(run->stdout_bytes);
}

void normalize_nested_repos(const fs::path& clone) {
  const auto root = iso_real(clone);
  if (!root) return;
  for (const fs::path& repo : find_nested_repos(clone)) {
    fs::path rel = repo.lexically_relative(clone);
    if (rel.empty()) rel = repo;
    const std::string shown = iso_text(rel);

    const fs::path dot_git = repo / ".git";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dot_git, ec);
    if (!fs::exists(status)) continue;
    fs::path git_dir = dot_git;
    if (status.type() == fs::file_type::regular) {
      const auto bytes = iso_read_bytes(dot_git);
      if (!bytes) continue;
      const auto pointed = iso_gitdir_of(*bytes, repo);
      if (!pointed) continue;
      git_dir = *pointed;
    }
    const auto real_git_dir = iso_real(git_dir);
    if (!real_git_dir || !fs::is_directory(*real_git_dir, ec) || !kit::lies_within(real_git_dir->native(), root->native())) continue;

    const auto cleared = clear_core_worktree(repo, *real_git_dir, *root);
    if (!cleared) {
      iso_warn(clone, "could not normalize nested repo " + enginelog::escaped(shown) + ": " +
                          enginelog::escaped(cleared.error().text()));
    } else if (*cleared) {
      applog::info("clone_isolated",
                   iso_clone_field(clone) + " shape=nested-core-worktree repo=" + enginelog::value(shown));
    }
  }
}

std::optional<fs::path> read_commondir(const fs::path& git_dir) {
  const auto bytes = iso_read_bytes(git_dir / "commondir");
  if (!bytes) return std::nullopt;
  const std::string_view text = trim_white_space(*bytes);
  if (text.empty()) return std::nullopt;
  return iso_real(git_dir / fs::path(std::string(text)));
}

void remove_path_quietly(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  if (status.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);  // a link itself, never its target
  }
}

}  // namespace agents::clone
