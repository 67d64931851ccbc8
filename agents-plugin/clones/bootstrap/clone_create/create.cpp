#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_steps/beside.hpp"
#include "agents-plugin/clones/copy/clone_copy/copy.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/bootstrap/git_isolation/isolate.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

std::string cr_shown(const fs::path& path) { return enginelog::escaped(kit::lossy_utf8(path.native())); }

// An error of the system at the root, as the walk reports it.
Error cr_os_error(int err) {
  const kit::IoError io = kit::from_errno(err);
  return Error{kit::describe(io), "", io};
}

// The kind of a directory entry without following a link: the listing's own
// type where the file system gives one.
enum class CrKind : std::uint8_t { Directory, Other, Unknown };
CrKind cr_kind_of(int dir_fd, const dirent* entry) {
  if (entry->d_type == DT_DIR) return CrKind::Directory;
  if (entry->d_type != DT_UNKNOWN) return CrKind::Other;
  struct stat st {};
  if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return CrKind::Unknown;
  return S_ISDIR(st.st_mode) ? CrKind::Directory : CrKind::Other;
}

// Lists a folder through its descriptor and closes it when it goes.
class CrListing {
 public:
  explicit CrListing(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  CrListing(const CrListing&) = delete;
  CrListing& operator=(const CrListing&) = delete;
  ~CrListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; null at the end or on an error
  // (then `error` holds errno).
  const dirent* next(int& error) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        error = errno;
        return nullptr;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  DIR* dir_;  // owned; null when the folder could not be opened
};

// Adds `path` (open as `fd`) to `set` when it holds a heavy folder; answers that.
bool cr_collect(int fd, const std::string& path, HeavyHoldingSet& set) {
  CrListing listing(fd);
  if (!listing.ok()) return false;
  bool holds = false;
  int error = 0;
  while (const dirent* entry = listing.next(error)) {
    if (cr_kind_of(listing.fd(), entry) != CrKind::Directory) continue;
    const std::string_view name = entry->d_name;
    if (is_heavy_dir_name(name)) {
      holds = true;
      continue;
    }
    const int child = ::openat(listing.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;  // unreadable: holds nothing
    std::string child_path = path;
    if (!child_path.empty() && child_path.back() != '/') child_path += '/';
    child_path += name;
    if (cr_collect(child, child_path, set)) holds = true;
  }
  if (holds) set.insert(path);
  return holds;
}

// A leaf copy of clone_copy: a clone of the entry, or `cp -R -P` of it.
Result<> cr_clone_leaf(const fs::path& from, const fs::path& to) {
  auto cloned = clonefile_path(from, to);
  if (!cloned) return std::unexpected(Error{kit::describe(cloned.error()), "", cloned.error()});
  return {};
}
Result<> cr_cp_leaf(const fs::path& from, const fs::path& to) { return run_cp({"-R", "-P"}, from, to); }

// Removes whatever is at `path`: a link unlinked, a tree removed; errors ignored.
void cr_clear(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::int64_t cr_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool cr_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Moves the staging folder onto the clone's path, never over anything there.
int cr_publish(const fs::path& staging, const fs::path& clone) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, clone.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a plain rename still refuses a folder
  // that holds anything.
  return ::rename(staging.c_str(), clone.c_str()) == 0 ? 0 : errno;
}

// The copies of one creation made from the git data out: clones while the
// volume takes them, plain copies once it has refused one (the DEBUG fallback
// line, once; `cp` for entries only it copies), heavy folders left out as
// clone_copy leaves them out. Only what is copied is walked for heavy folders.
class CrCopier {
 public:
  explicit CrCopier(const fs::path& at) : at_(at) {}

  // `from` copied whole to `to`, which must not exist.
  Result<> copy(const fs::path& from, const fs::path& to) {
    const auto start = std::chrono::steady_clock::now();
    hold(from);
    Result<> copied = cr_whole(from, to);
    spent_ += std::chrono::steady_clock::now() - start;
    return copied;
  }

  // `from` copied onto `to` without replacing anything there: what is missing
  // at `to` is copied, folders on both sides are merged, the rest is left.
  Result<> merge(const fs::path& from, const fs::path& to) {
    const auto start = std::chrono::steady_clock::now();
    hold(from);
    Result<> merged = cr_merge(from, to);
    spent_ += std::chrono::steady_clock::now() - start;
    return merged;
  }

  // A heavy folder was left out without being walked here.
  void left_out_heavy() { selective_ = true; }

  // The copy's line, as clone_copy writes it.
  void log() const {
    std::string method = cp_ ? "cp" : "clonefile";
    if (selective_) method += "-selective";
    applog::info("clone_copy",
                 "dst=" + enginelog::value(kit::lossy_utf8(at_.native())) + " method=" + method + " dur_ms=" +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(spent_).count()));
  }

 private:
  static bool is_real_dir(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // The folders below `from` that hold a heavy folder, added to the set; a
  // link is not followed.
  void hold(const fs::path& from) {
    if (cr_collect(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), from.native(), holding_))
      selective_ = true;
  }

  Result<> cr_whole(const fs::path& from, const fs::path& to) {
    if (holding_.contains(from.native()) && is_real_dir(from)) {
      return copy_selective(from, to, holding_, [this](const fs::path& f, const fs::path& t) { return leaf(f, t); });
    }
    return leaf(from, to);
  }

  // One entry copied whole. A refusal to share extents (a volume that cannot,
  // another volume) turns the rest of the creation into plain copies; an entry
  // only `cp` copies (a pipe, a device) is given to it and says nothing about
  // the volume.
  Result<> leaf(const fs::path& from, const fs::path& to) {
    std::optional<kit::IoError> refusal;
    if (!cp_) {
      auto cloned = clonefile_path(from, to);
      if (cloned) return {};
      if (!is_clone_fallback_error(cloned.error())) {
        return std::unexpected(Error{kit::describe(cloned.error()), "", cloned.error()});
      }
      refusal = cloned.error();
    }
    auto copied = copy_path(from, to);
    if (copied) {
      if (refusal) {
        applog::debug("clone_copy", "clonefile unsupported for " + cr_shown(at_) + " (" + kit::describe(*refusal) +
                                        ") — falling back to cp -R");
        cp_ = true;
      }
      return {};
    }
    if (copied.error().os_error != ENOTSUP) {
      return std::unexpected(Error{kit::describe(copied.error()), "", copied.error()});
    }
    return run_cp({"-R", "-P"}, from, to);
  }

  Result<> cr_merge(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(cr_os_error(errno));
      return cr_whole(from, to);
    }
    if (!S_ISDIR(st.st_mode) || !is_real_dir(from)) return {};  // what is there stays
    CrListing listing(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!listing.ok()) return std::unexpected(cr_os_error(errno));
    int error = 0;
    while (const dirent* entry = listing.next(error)) {
      if (is_heavy_dir_name(entry->d_name) && cr_kind_of(listing.fd(), entry) == CrKind::Directory) continue;
      if (auto done = cr_merge(from / entry->d_name, to / entry->d_name); !done) return done;
    }
    if (error != 0) return std::unexpected(cr_os_error(error));
    return {};
  }

  fs::path at_;
  HeavyHoldingSet holding_;  // of the entries copied so far
  bool cp_ = false;
  bool selective_ = false;  // a heavy folder was left out
  std::chrono::steady_clock::duration spent_{};
};

// Whether a path of `git ls-files` output lies in a heavy folder or is one
// (a folder's path ends in '/').
bool cr_in_heavy_dir(std::string_view rel) {
  for (;;) {
    const auto slash = rel.find('/');
    if (slash == std::string_view::npos) return false;
    if (is_heavy_dir_name(rel.substr(0, slash))) return true;
    rel.remove_prefix(slash + 1);
  }
}

// The source's tree beside its .git merged into `at` (the whole work tree
// where `at` holds only .git).
Result<> cr_fill_whole(CrCopier& copier, const fs::path& source, const fs::path& at) {
  CrListing listing(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return std::unexpected(cr_os_error(errno));
  int error = 0;
  while (const dirent* entry = listing.next(error)) {
    const std::string_view name = entry->d_name;
    if (name == ".git") continue;
    if (is_heavy_dir_name(name) && cr_kind_of(listing.fd(), entry) == CrKind::Directory) {
      copier.left_out_heavy();
      continue;
    }
    if (auto merged = copier.merge(source / entry->d_name, at / entry->d_name); !merged) return merged;
  }
  if (error != 0) return std::unexpected(cr_os_error(error));
  return {};
}

// The permission bits of the source's folders put on the clone's folders of
// the same paths, which the checkout made with its own (git keeps none), below
// the folders open as `source_dir` and `clone_dir` (both descriptors taken).
void cr_match_dir_modes(int source_dir, int clone_dir, bool top) {
  CrListing listing(clone_dir);
  if (!listing.ok()) {
    ::close(source_dir);
    return;
  }
  int error = 0;
  while (const dirent* entry = listing.next(error)) {
    if (top && std::string_view(entry->d_name) == ".git") continue;
    if (cr_kind_of(listing.fd(), entry) != CrKind::Directory) continue;
    struct stat st {};
    if (::fstatat(source_dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const int child = ::openat(listing.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    struct stat own {};
    if (::fstat(child, &own) == 0 && (own.st_mode & 07777) != (st.st_mode & 07777)) {
      (void)::fchmod(child, st.st_mode & 07777);
    }
    const int source_child = ::openat(source_dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (source_child < 0) {
      ::close(child);
      continue;
    }
    cr_match_dir_modes(source_child, child, false);
  }
  ::close(source_dir);
}

// The folders leading to `rel_dir` in the clone at `at` made where missing
// (with the source's permission bits); false when the checkout put something
// other than a folder on the way (never written through: a link may lead
// out of the clone).
Result<bool> cr_parents(const fs::path& source, const fs::path& at, const fs::path& rel_dir) {
  fs::path here = at;
  fs::path there = source;
  for (const fs::path& part : rel_dir) {
    here /= part;
    there /= part;
    struct stat st {};
    if (::lstat(here.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (errno != ENOENT || ::mkdir(here.c_str(), 0700) != 0) return std::unexpected(cr_os_error(errno));
    if (::stat(there.c_str(), &st) == 0) (void)::chmod(here.c_str(), st.st_mode & 07777);
  }
  return true;
}

// The source's untracked and ignored entries (an untracked folder as one
// entry, a nested repository among them) as `git ls-files` lists them, raw
// bytes: a path is bytes, not text. None when git cannot give the list whole.
// All of them, not only the ignored ones: what the clone keeps follows the
// ignore rules of the tree checked out (origin's), which may differ from the
// project's own, so the reset's `git clean -fd` decides.
std::optional<std::string> cr_list_untracked(const fs::path& source) {
  auto listing = git_output_c_locale(source, {"ls-files", "-z", "--others", "--directory"});
  if (!listing || !listing->status.success()) return std::nullopt;
  return std::move(listing->stdout_bytes);
}

// The entries of `listing` merged into the checked-out clone at `at`; the
// whole tree merged when there is no listing. Whether anything was copied.
Result<bool> cr_fill_untracked(CrCopier& copier, const fs::path& source, const fs::path& at,
                               const std::optional<std::string>& listing) {
  bool copied = !listing.has_value();
  if (copied) {
    if (auto merged = cr_fill_whole(copier, source, at); !merged) return std::unexpected(merged.error());
  }
  std::string_view rest = listing ? std::string_view(*listing) : std::string_view{};
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view rel = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (rel.empty()) continue;
    if (cr_in_heavy_dir(rel)) {
      copier.left_out_heavy();
      continue;
    }
    if (rel.ends_with('/')) rel.remove_suffix(1);
    const fs::path from = source / std::string(rel);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) continue;  // gone since it was listed
    const auto parents = cr_parents(source, at, fs::path(std::string(rel)).parent_path());
    if (!parents) return std::unexpected(parents.error());
    if (!*parents) continue;
    if (auto merged = copier.merge(from, at / std::string(rel)); !merged) {
      return std::unexpected(merged.error());
    }
    copied = true;
  }
  // Last: a folder without write access would refuse the copies into it.
  cr_match_dir_modes(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                     ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), true);
  return copied;
}

// Whether the repository with git folder `git_dir` may have linked worktrees:
// git registers each in its common folder's "worktrees".
bool cr_may_have_worktrees(const fs::path& git_dir) {
  struct stat st {};
  return ::lstat((git_dir / "worktrees").c_str(), &st) == 0 || ::lstat((git_dir / "commondir").c_str(), &st) == 0;
}

// The build of a clone of a source with a .git folder: the git data copied
// and isolated, then the reset with the tree filled in (see reset_filled_clone),
// so only what git does not carry is copied and the checkout writes the rest.
// Failures as cr_build's.
Result<> cr_build_from_git_data(const fs::path& source, const fs::path& at, CloneMode mode,
                                const CreateOptions& options, bool staging) {
  const auto discard = [&] { (void)remove_clone(at, options.pauses); };
  const auto copy_failure = [&](const Error& error) {
    return std::unexpected(chained("clonefile " + source.string() + " -> " + at.string(), error));
  };
  // The clone's refs are a copy of the source's: its branch is looked up in
  // the source while the git data is copied.
  std::future<DefaultBranch> branch = run_beside(look_up_default_branch, source);
  CrCopier copier(at);
  if (::mkdir(at.c_str(), 0700) != 0) return copy_failure(cr_os_error(errno));
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0) (void)::chmod(at.c_str(), st.st_mode & 07777);
  if (auto copied = copier.copy(source / ".git", at / ".git"); !copied) {
    if (staging) {
      discard();
    } else {
      (void)::rmdir(at.c_str());  // the folder made here, unless the copy left something in it
    }
    return copy_failure(copied.error());
  }
  if (auto isolated = isolate_git_dir(at, GitDirOf::FreshCopy); !isolated) {
    discard();
    return isolated;
  }
  // The source's listing is taken while the checkout runs.
  std::future<std::optional<std::string>> listing = run_beside(cr_list_untracked, source);
  std::optional<Error> fill_failure;
  // After a fill: its failure kept for the caller, or what only copies bring
  // (repositories, the project's worktrees: the checkout writes neither)
  // sorted out when it copied anything.
  const auto finish = [&](const Error* failure, bool copied) {
    if (failure != nullptr) {
      fill_failure = *failure;
    } else if (copied) {
      normalize_nested_repos(at);
      if (cr_may_have_worktrees(source / ".git")) drop_source_worktrees(source, at);
    }
  };
  const TreeFill fill{
      [&]() -> Result<bool> {
        const Result<bool> filled = cr_fill_untracked(copier, source, at, listing.get());
        finish(filled ? nullptr : &filled.error(), filled.value_or(false));
        return filled;
      },
      [&]() -> Result<> {
        const Result<> filled = cr_fill_whole(copier, source, at);
        finish(filled ? nullptr : &filled.error(), true);
        return filled;
      },
      [&] { return branch.get(); },
  };
  const auto reset = reset_filled_clone(at, mode, options.git, fill);
  if (fill_failure) {
    discard();
    return copy_failure(*fill_failure);
  }
  copier.log();
  if (!reset) {
    // As cr_build: a clone git no longer sees as a repository is kept as a folder.
    if (git_stdout(at, {"rev-parse", "--git-dir"})) {
      discard();
      return std::unexpected(Error{"cloneGitNotContained", ""});
    }
  }
  return {};
}

// Copy, isolation, nested repositories, dropped worktrees and bootstrap on
// the folder `at`: the staging folder, or the clone's own path when no staging
// name is free. A failure after the copy removes `at`; a failed copy removes
// only a staging folder (a clone's own path is left as the copy left it).
Result<> cr_build(const fs::path& source, const fs::path& at, CloneMode mode, const CreateOptions& options,
                  bool staging) {
  if (builds_from_git_data(source)) return cr_build_from_git_data(source, at, mode, options, staging);
  const auto discard = [&] { (void)remove_clone(at, options.pauses); };
  if (auto copied = clone_copy(source, at); !copied) {
    if (staging) discard();
    return copied;
  }
  if (auto isolated = isolate_git_dir(at, GitDirOf::FreshCopy); !isolated) {
    discard();
    return isolated;
  }
  normalize_nested_repos(at);
  drop_source_worktrees(source, at);
  if (auto reset = reset_clone(at, mode, options.git); !reset) {
    // The bootstrap refuses only a clone whose git data lies outside it; a
    // clone git no longer sees as a repository at all is kept as a folder.
    const auto git_dir = git_stdout(at, {"rev-parse", "--git-dir"});
    if (git_dir) {
      discard();
      return std::unexpected(Error{"cloneGitNotContained", ""});
    }
  }
  return {};
}

}  // namespace

bool builds_from_git_data(const fs::path& source) {
  struct stat st {};
  return ::lstat((source / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

HeavyHoldingSet heavy_holding_set(const fs::path& root) {
  HeavyHoldingSet set;
  cr_collect(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), root.native(), set);
  return set;
}

Result<> copy_selective(const fs::path& from, const fs::path& to, const HeavyHoldingSet& holding,
                        const LeafCopier& leaf) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(cr_os_error(ec.value()));
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) (void)::chmod(to.c_str(), st.st_mode & 07777);
  CrListing listing(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return std::unexpected(cr_os_error(errno));
  int error = 0;
  while (const dirent* entry = listing.next(error)) {
    const fs::path source = from / entry->d_name;
    const fs::path destination = to / entry->d_name;
    const CrKind kind = cr_kind_of(listing.fd(), entry);
    Result<> step;
    if (kind != CrKind::Directory) {
      step = leaf(source, destination);
    } else if (is_heavy_dir_name(entry->d_name)) {
      continue;
    } else if (holding.contains(source.native())) {
      step = copy_selective(source, destination, holding, leaf);
    } else {
      step = leaf(source, destination);
    }
    if (!step) return step;
  }
  if (error != 0) return std::unexpected(cr_os_error(error));
  return {};
}

Result<> clone_copy(const fs::path& source, const fs::path& destination) {
  const auto start = std::chrono::steady_clock::now();
  const HeavyHoldingSet holding = heavy_holding_set(source);
  const bool selective = holding.contains(source.native());
  Result<> copied;
  if (selective) {
    copied = copy_selective(source, destination, holding, cr_clone_leaf);
  } else if (auto cloned = clonefile_path(source, destination); !cloned) {
    copied = std::unexpected(Error{kit::describe(cloned.error()), "", cloned.error()});
  }
  std::string_view method = selective ? "clonefile-selective" : "clonefile";
  if (!copied) {
    const Error& failure = copied.error();
    if (!failure.io || !is_clone_fallback_error(*failure.io)) {
      return std::unexpected(chained("clonefile " + source.string() + " -> " + destination.string(), failure));
    }
    applog::debug("clone_copy", "clonefile unsupported for " + cr_shown(destination) + " (" + failure.text() +
                                    ") — falling back to cp -R");
    cr_clear(destination);
    if (selective) {
      method = "cp-selective";
      copied = copy_selective(source, destination, holding, cr_cp_leaf);
    } else {
      method = "cp";
      copied = run_cp({"-R"}, source, destination);
    }
    if (!copied) return copied;
  }
  applog::info("clone_copy", "dst=" + enginelog::value(kit::lossy_utf8(destination.native())) +
                                 " method=" + std::string(method) + " dur_ms=" + std::to_string(cr_ms_since(start)));
  return {};
}

void drop_source_worktrees(const fs::path& source, const fs::path& clone) {
  for (const fs::path& worktree : inner_worktrees(source)) {
    const fs::path copy = clone / worktree;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(copy / ".git", ec))) continue;
    remove_path_quietly(copy);
    applog::info("clone_dropped_source_worktree", "clone=" + enginelog::value(kit::lossy_utf8(clone.native())) +
                                                      " worktree=" +
                                                      enginelog::value(kit::lossy_utf8(worktree.generic_string())));
  }
}

Result<> create_clone(const fs::path& source, const fs::path& clone, CloneMode mode) {
  return create_clone(source, clone, mode, CreateOptions{});
}

Result<> create_clone(const fs::path& source, const fs::path& clone, CloneMode mode, const CreateOptions& options) {
  if (cr_exists(clone)) {
    if (auto isolated = isolate_git_dir(clone); !isolated) {
      applog::warn("clone", cr_shown(clone) + ": could not isolate an existing clone's git dir: " +
                                enginelog::escaped(isolated.error().text()));
    }
    return {};
  }
  if (!cr_exists(source)) {
    return std::unexpected(Error{"cannot create clone: source path " + source.string() + " does not exist", ""});
  }
  const fs::path parent = clone.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_failure("create clone parent dir " + parent.string(), kit::from_errno(ec.value())));
  }
  const auto staging = scratch_sibling(clone, kBuildingPrefix);
  if (!staging) return cr_build(source, clone, mode, options, false);
  if (auto built = cr_build(source, *staging, mode, options, true); !built) return built;
  const int err = cr_publish(*staging, clone);
  if (err == 0) return {};
  (void)remove_clone(*staging, options.pauses);
  if (cr_exists(clone)) return {};  // another creator published first
  return std::unexpected(io_failure("publish clone " + clone.string() + " from staging", kit::from_errno(err)));
}

Result<> create_clone_with_origin(const fs::path& project, const fs::path& clone) {
  if (auto created = create_clone(project, clone, CloneMode::Eager); !created) return created;
  sync_origin_remote(project, clone);
  return {};
}

}  // namespace agents::clone
