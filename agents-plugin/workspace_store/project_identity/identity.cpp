/*
 * Ties a project to its folder by inode, device and birth time, and by the root commits git
 * reports. Status and root commits are gathered separately, because the second starts a process
 * and may take long; match_identity then compares two gathered identities. find_moved joins these
 * steps to search beside a lost folder and runs git only on siblings whose status already fits.
 * The helpers for renaming, checking names and comparing two paths stand apart and need no stored
 * identity.
 */
#include "agents-plugin/workspace_store/project_identity/identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace project_identity {
namespace {

namespace fs = std::filesystem;

// System calls read a path only up to its first NUL, so "x\0y" would act on "x". Callers test this
// before they hand over c_str().
bool identity_has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// `path` without trailing separators ("/a/b/" names the folder "/a/b").
fs::path identity_without_trailing_slash(const fs::path& path) {
  // The length test keeps "/" whole, while "/a/b//" becomes "/a/b".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

}  // namespace

std::optional<std::uint64_t> birth_ns(std::int64_t sec, std::uint32_t nsec) {
  // Must come before the cast, which would turn -1 into a huge unsigned number.
  if (sec < 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(sec);
  // Dividing the limit instead of multiplying the seconds keeps the test itself from wrapping.
  // With 709,551,615 ns the largest accepted value is 18,446,744,073 s; one nanosecond more lowers
  // it to 18,446,744,072.
  if (s > (kMax - nsec) / 1'000'000'000u) return std::nullopt;
  return s * 1'000'000'000u + nsec;
}

std::optional<ProjectIdentity> capture_stat(const fs::path& path) {
  if (identity_has_nul(path)) return std::nullopt;
  ProjectIdentity id;
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) == 0) {
    id.ino = stx.stx_ino;
    // makedev packs the two halves as st_dev does, so numbers from this path and from the lstat
    // path below can be compared.
    id.dev = workspace::DeviceNumber::captured(static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)));
    // The mask tells which fields were filled. Without the test, an unreported birth time of zero
    // would pass as a real one at the epoch.
    if ((stx.stx_mask & STATX_BTIME) != 0) id.birth_ns = birth_ns(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    return id;
  }
  // Only a missing system call leads to lstat; other errors, such as a path that does not exist,
  // are the final answer.
  if (errno != ENOSYS) return std::nullopt;
  // A kernel without statx: no birth time.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.dev = workspace::DeviceNumber::captured(static_cast<std::uint64_t>(st.st_dev));
  return id;
}

std::optional<std::string> root_commit_from_lines(std::string_view output) {
  std::vector<std::string> roots;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    // For a last line without a newline `end` is npos, and substr then takes all that is left.
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = agents::clone::trim_white_space(line);
    if (!line.empty()) roots.emplace_back(line);
  }
  if (roots.empty()) return std::nullopt;
  // Sorting makes the result independent of the order git lists the roots in, so stored and fresh
  // values compare as plain strings: "b\na\n" gives "a,b".
  std::sort(roots.begin(), roots.end());
  std::string joined;
  for (const std::string& root : roots) {
    if (!joined.empty()) joined += ',';
    joined += root;
  }
  return joined;
}

std::optional<std::string> root_commit(const fs::path& folder) {
  return root_commit_within(folder, agents::clone::default_git_budget().timeout).root_commit;
}

RootCommitWalk root_commit_within(const fs::path& folder, std::chrono::milliseconds budget) {
  subprocess::CaptureBudget limits = agents::clone::default_git_budget();
  // Only the deadline changes; the other limits of the default budget stay in force.
  limits.timeout = budget;
  spawn_gate::Command command = spawn_gate::command("git");
  // Selects the commits without parents that HEAD reaches. Merged unrelated histories give more
  // than one.
  command.arg("-C").arg(folder.native()).args({"rev-list", "--max-parents=0", "HEAD"});
  auto run = subprocess::capture_until(command, std::nullopt, limits);
  if (!run) return RootCommitWalk{std::nullopt, run.error().kind == subprocess::CaptureError::Kind::TimedOut};
  // A cut list is no answer rather than a wrong one.
  if (run->stdout_truncated || !run->status.success()) return RootCommitWalk{};
  return RootCommitWalk{root_commit_from_lines(kit::lossy_utf8(run->stdout_bytes)), false};
}

// The inode must be equal in every case. On the same device birth times refute a match only when
// both are present and differ; on another device both must be present and equal, and failing that
// is reported as an inode mismatch. A full match holds the value false, so callers must ask
// whether a value is there, not what it is.
std::expected<bool, std::string_view> match_identity(const ProjectIdentity& stored, const ProjectIdentity& found) {
  if (stored.ino != found.ino) return std::unexpected(kInodeMismatch);
  const bool both_births = stored.birth_ns.has_value() && found.birth_ns.has_value();
  if (stored.dev == found.dev) {
    if (both_births && *stored.birth_ns != *found.birth_ns) return std::unexpected(kBirthMismatch);
  } else if (!both_births || *stored.birth_ns != *found.birth_ns) {
    return std::unexpected(kInodeMismatch);
  }
  if (!stored.root_commit || !found.root_commit) return true;
  if (*stored.root_commit != *found.root_commit) return std::unexpected(kRootCommitMismatch);
  return false;
}

// Uses stat, so a link and its target count as one folder, unlike in capture_stat.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (identity_has_nul(a) || identity_has_nul(b)) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

kit::IoResult<> rename_folder(const fs::path& from, const fs::path& to, bool replace_allowed) {
  if (identity_has_nul(from) || identity_has_nul(to)) return std::unexpected(kit::from_errno(EINVAL));
  const int rc = replace_allowed ? ::rename(from.c_str(), to.c_str())
                                 : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return std::unexpected(kit::from_errno(errno, "rename " + from.string() + " -> " + to.string()));
  return {};
}

std::expected<std::string, std::string> validate_folder_name(std::string_view name) {
  const std::string_view trimmed = agents::clone::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected("the name is empty");
  if (trimmed == "." || trimmed == "..") return std::unexpected("that name is reserved");
  // The explicit length 2 keeps the NUL in the set; as a plain C string it would end after '/'.
  if (trimmed.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::unexpected("the name cannot contain '/'");
  if (trimmed.size() > 255) return std::unexpected("the name is too long");
  return std::string(trimmed);
}

std::optional<Moved> find_moved(const fs::path& old_path, const ProjectIdentity& stored,
                                const std::set<fs::path>& skip) {
  // parent_path() of "/a/b/" is "/a/b" itself, so with the separator left on the search would look
  // inside the old folder, not beside it.
  const fs::path old_folder = identity_without_trailing_slash(old_path);
  if (!old_folder.has_relative_path()) return std::nullopt;
  const fs::path parent = old_folder.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Built from the same parent as old_folder, so equal entries are spelled alike. Paths are
    // compared as text here, so entries in `skip` must use that spelling too.
    const fs::path candidate = parent / it->path().filename();
    if (candidate == old_folder || skip.contains(candidate)) continue;
    std::error_code status_ec;
    // symlink_status looks at the entry itself, so a link to a directory is not taken for one.
    if (fs::symlink_status(candidate, status_ec).type() != fs::file_type::directory) continue;
    auto found = capture_stat(candidate);
    // The status tests come first because root_commit below starts git; siblings with another
    // inode never cost a process.
    if (!found || found->ino != stored.ino) continue;
    const bool same_birth = stored.birth_ns && found->birth_ns && *stored.birth_ns == *found->birth_ns;
    if (!(found->dev == stored.dev) && !same_birth) continue;
    found->root_commit = root_commit(candidate);
    // Repeats the status tests with the root commit added, and also refuses an equal device whose
    // birth times differ. A refusal moves on to the next sibling.
    auto verdict = match_identity(stored, *found);
    if (!verdict) continue;
    return Moved{candidate, std::move(*found), *verdict};
  }
  return std::nullopt;
}

}  // namespace project_identity
