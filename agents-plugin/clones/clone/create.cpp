#include "agents-plugin/clones/clone/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/clone/copy.hpp"
#include "agents-plugin/clones/clone/git.hpp"
#include "agents-plugin/clones/clone/isolate.hpp"
#include "agents-plugin/clones/clone/names.hpp"
#include "agents-plugin/clones/clone/nested.hpp"
#include "agents-plugin/clones/clone/scratch_name.hpp"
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

Result<> cr_leaf(LeafCopy leaf, const fs::path& from, const fs::path& to) {
  if (leaf == LeafCopy::Cp) return run_cp({"-R", "-P"}, from, to);
  auto cloned = clonefile_path(from, to);
  if (!cloned) return std::unexpected(Error{kit::describe(cloned.error()), "", cloned.error()});
  return {};
}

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

// Copy, isolation, nested repositories, dropped worktrees and bootstrap on
// the folder `at`: the staging folder, or the clone's own path when no staging
// name is free. A failure after the copy removes `at`; a failed copy removes
// only a staging folder (a clone's own path is left as the copy left it).
Result<> cr_build(const fs::path& source, const fs::path& at, CloneMode mode, const CreateOptions& options,
                  bool staging) {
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

HeavyHoldingSet heavy_holding_set(const fs::path& root) {
  HeavyHoldingSet set;
  cr_collect(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), root.native(), set);
  return set;
}

Result<> copy_selective(const fs::path& from, const fs::path& to, LeafCopy leaf, const HeavyHoldingSet& holding) {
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
      step = cr_leaf(leaf, source, destination);
    } else if (is_heavy_dir_name(entry->d_name)) {
      continue;
    } else if (holding.contains(source.native())) {
      step = copy_selective(source, destination, leaf, holding);
    } else {
      step = cr_leaf(leaf, source, destination);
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
    copied = copy_selective(source, destination, LeafCopy::Clonefile, holding);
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
      copied = copy_selective(source, destination, LeafCopy::Cp, holding);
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
