/*
 * Finds node_modules folders in a project or a git checkout and copies the ones a clone lacks into
 * it, in small steps that share a lock with other work. The resolving half pairs relative paths
 * with the tree each comes from. The restoring half plans the copy of each missing folder, builds
 * it in a staging folder under the clone's .git, and renames the finished copy into place. One
 * restore per clone root runs at a time in this process. The clone can vanish whenever the
 * caller's gate is open, so its presence is tested again each time the gate is retaken.
 */
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/copy/clone_copy/copy.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNodeModules = "node_modules";

// A directory itself, not a link to one.
bool dd_is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.symlink_status(ec)) && !ec;
}

// The clone's metadata can be read (links followed).
bool dd_present(const fs::path& path) {
  // Any stat failure counts as absent, so a dangling link or an unreadable parent looks the same
  // as a missing path.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string dd_shown(const fs::path& path) { return enginelog::value(kit::lossy_utf8(path.native())); }

std::int64_t dd_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Walks depth first and collects paths relative to `root`. A folder that cannot be opened is
// passed over without an error, so the result is a best effort. `rel` is empty only for the root
// itself.
void dd_find(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!dd_is_real_dir(*it)) continue;
    const fs::path name = it->path().filename();
    const fs::path below = rel.empty() ? name : rel / name;
    if (name == ".git") continue;
    // Tested ahead of the heavy names, so the folder is recorded even if that test matches it too.
    // It is not entered: a node_modules nested inside comes along with the outer one.
    if (name == kNodeModules) {
      out.push_back(below);
      continue;
    }
    if (is_heavy_dir_name(name.native())) continue;
    dd_find(root, below, out);
  }
}

// The last non-empty '/'-segment of `rel`.
std::string_view dd_base_name(std::string_view rel) {
  while (rel.ends_with('/')) rel.remove_suffix(1);
  // With "web/node_modules/" the trailing slash is already gone, and the text after the last
  // remaining slash is "node_modules". Text without a slash is its own base name.
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

kit::IoError dd_io(const std::error_code& ec, std::string context) {
  return kit::from_errno(ec.value(), std::move(context));
}

// Turns the top levels of a folder into single steps so that the copy can pause between them.
// Folders at depth 0 and 1 are created and entered; whatever lies at depth 2 is cloned whole. For
// "@scope/pkg/lib", "@scope" and "@scope/pkg" become CreateDir and "@scope/pkg/lib" one Clone,
// even if it is a large tree.
kit::IoResult<> dd_plan(const fs::path& dir, const fs::path& rel, int depth, std::vector<WarmOp>& ops) {
  const fs::path at = rel.empty() ? dir : dir / rel;
  std::error_code ec;
  fs::directory_iterator it(at, ec);
  if (ec) return std::unexpected(dd_io(ec, "read dir " + kit::lossy_utf8(at.native())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(dd_io(ec, "read dir " + kit::lossy_utf8(at.native())));
    const fs::path entry_rel = rel.empty() ? it->path().filename() : rel / it->path().filename();
    // The type is read without following links, so a link to a folder becomes a Clone step and the
    // walk does not leave the tree through it.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(dd_io(ec, "read type of " + kit::lossy_utf8(it->path().native())));
    if (!fs::is_directory(status) || depth >= 2) {
      ops.push_back({WarmOp::Kind::Clone, entry_rel});
      continue;
    }
    // Pushed before the entries below it, because the steps run in list order and a parent must
    // exist before its children.
    ops.push_back({WarmOp::Kind::CreateDir, entry_rel});
    if (auto inner = dd_plan(dir, entry_rel, depth + 1, ops); !inner) return inner;
  }
  return {};
}

// The process-wide set of clone roots being restored.
struct DdInFlight {
  std::mutex mutex;
  // Guarded by `mutex`. Roots are compared as path text, not resolved on disk, so two spellings of
  // one folder, say through a link, count as two roots.
  std::set<fs::path> roots;
};
DdInFlight& dd_in_flight() {
  static DdInFlight* set = new DdInFlight();  // never destroyed: slots may outlive static destruction
  return *set;
}

// The counter of staging names, process-wide.
std::atomic<std::uint64_t> dd_staging_counter{0};

// A decimal number fitting 32 bits, digits only.
std::optional<std::uint32_t> dd_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // The whole text must be consumed: "12x" stops early, "-1" does not parse as unsigned, and
  // "4294967296" is out of range, so all three give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A staging folder's name "<name>-<pid>-<counter>": its name and pid.
struct DdStagingName {
  // A view into the text that was parsed; that text must outlive it.
  std::string_view name;
  std::uint32_t pid = 0;
};
std::optional<DdStagingName> dd_parse_staging_name(std::string_view text) {
  // Read from the right because the name may hold dashes itself. "my-mod-412-7" splits at the last
  // two dashes into name "my-mod", pid 412 and counter 7. An empty name or a part that is no
  // number gives nothing, and the sweep then leaves the entry alone.
  const std::size_t last = text.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t middle = text.rfind('-', last - 1);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  const auto pid = dd_u32(text.substr(middle + 1, last - middle - 1));
  if (!pid || !dd_u32(text.substr(last + 1))) return std::nullopt;
  return DdStagingName{text.substr(0, middle), *pid};
}

bool dd_process_gone(std::uint32_t pid) { return !transport::process_alive(transport::Transport::local(), pid); }

// Removes the staging entries of processes that are gone and those of the
// folders about to be restored; anything else stays.
void dd_clear_stale(const fs::path& staging_root, const std::unordered_set<std::string>& restoring) {
  // Collected first and removed after the walk, so the folder does not change while it is being
  // listed.
  std::vector<fs::path> stale;
  std::error_code ec;
  fs::directory_iterator it(staging_root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string text = it->path().filename().native();
    if (!kit::valid_utf8(text)) continue;
    const auto named = dd_parse_staging_name(text);
    if (!named) continue;
    // A name about to be restored goes whatever pid the entry carries, which also clears what an
    // earlier failed run of a still living process left behind.
    if (dd_process_gone(named->pid) || restoring.contains(std::string(named->name))) stale.push_back(it->path());
  }
  for (const fs::path& path : stale) (void)remove_clone(path);
}

// The caller's copy gate, held or not; released when it goes.
class DdGate {
 public:
  // A null gate is allowed and turns take and release into no-ops.
  explicit DdGate(std::mutex* gate) : gate_(gate) {}
  DdGate(const DdGate&) = delete;
  DdGate& operator=(const DdGate&) = delete;
  ~DdGate() { release(); }
  void take() {
    // Taking a gate already held does nothing; locking a std::mutex twice on one thread would be
    // undefined behaviour.
    if (gate_ != nullptr && !held_) {
      gate_->lock();
      held_ = true;
    }
  }
  void release() {
    // Can be called early and again by the destructor; `held_` makes sure the mutex is unlocked
    // once per lock.
    if (gate_ != nullptr && held_) {
      gate_->unlock();
      held_ = false;
    }
  }

 private:
  std::mutex* gate_;
  bool held_ = false;
};

// Moves the staging folder onto the target's path, never over anything there.
int dd_publish(const fs::path& staging, const fs::path& target) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors can mean that the filesystem lacks the no-replace flag or the kernel lacks
  // the call, and only they lead on to the plain rename. Others, such as EEXIST for an occupied
  // target, go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(staging.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Makes the missing folders between the clone root and the target's parent,
// one level each. An existing entry must be a folder of its own: a link is
// never followed for writing, so the restore cannot land outside the clone.
kit::IoResult<> dd_make_parents(const fs::path& clone_root, std::string_view rel) {
  fs::path at = clone_root;
  for (std::string_view rest = rel;;) {
    // The last segment is the target itself and is not created: "a/b/node_modules" makes "a" and
    // "a/b", and "node_modules" alone makes nothing.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    at /= std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (::mkdir(at.c_str(), 0777) == 0) continue;
    // Saved at once, since building the message or a later call may overwrite errno.
    const int err = errno;
    if (err != EEXIST) return std::unexpected(kit::from_errno(err, "create " + kit::lossy_utf8(at.native())));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::unexpected(kit::last_error("read " + kit::lossy_utf8(at.native())));
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(kit::from_errno(ENOTDIR, "parent " + kit::lossy_utf8(at.native())));
    }
  }
}

// Expects the gate held and returns with it held again, but leaves it open during the sleeps and
// the `busy` calls. The extra wait is bounded: with 5 busy sleeps it ends after the fifth even if
// `busy` still says yes. An empty `busy` means no extra wait.
void dd_pause(DdGate& gate, const std::function<bool()>& busy, const RestorePauses& pauses) {
  gate.release();
  std::this_thread::sleep_for(pauses.between_batches);
  for (std::size_t slept = 0; slept < pauses.busy_sleeps && busy && busy(); ++slept) {
    std::this_thread::sleep_for(pauses.busy_sleep);
  }
  gate.take();
}

// The restore of one folder `source` to `target` through a staging folder in
// `staging_root`.
RestoreOutcome dd_restore_one(const fs::path& source, const fs::path& target, std::string_view rel,
                              const fs::path& clone_root, const fs::path& staging_root, std::mutex* gate_mutex,
                              const std::function<bool()>& busy, const RestorePauses& pauses) {
  // The layout must stay in step with dd_parse_staging_name, which finds leftovers by it. The pid
  // keeps processes apart and the counter keeps restores within one process apart.
  const fs::path staging = staging_root / (kit::lossy_utf8(dd_base_name(rel)) + "-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(dd_staging_counter.fetch_add(1)));
  // Planned before the gate is taken, so listing the source does not hold up others.
  auto ops = plan_warm_ops(source);
  if (!ops) {
    applog::warn("deferred_restore", "plan failed: " + enginelog::escaped(kit::describe(ops.error())));
    return RestoreOutcome::Failed;
  }
  DdGate gate(gate_mutex);
  gate.take();
  if (!dd_present(clone_root)) return RestoreOutcome::Incomplete;
  if (::mkdir(staging.c_str(), 0777) != 0) {
    // Captured before the presence test, whose stat may change errno.
    const kit::IoError error = kit::last_error("create " + kit::lossy_utf8(staging.native()));
    if (!dd_present(clone_root)) return RestoreOutcome::Incomplete;
    applog::warn("deferred_restore", "staging create failed: " + enginelog::escaped(kit::describe(error)));
    return RestoreOutcome::Failed;
  }
  // The mode passed to mkdir is narrowed by the umask; chmod sets the source's exact permission
  // bits. A source that cannot be read leaves the mkdir mode as it is.
  if (struct stat st {}; ::stat(source.c_str(), &st) == 0) ::chmod(staging.c_str(), st.st_mode & 07777);

  // Opens the gate before removing the partial copy, so others need not wait for the deletion.
  auto abandon = [&](RestoreOutcome outcome) {
    gate.release();
    (void)remove_clone(staging);
    return outcome;
  };
  // Zero would divide by zero in the modulo below, so it counts as one step per batch.
  const std::size_t batch = pauses.batch_steps == 0 ? 1 : pauses.batch_steps;
  for (std::size_t i = 0; i < ops->size(); ++i) {
    if (auto applied = apply_warm_op((*ops)[i], source, staging); !applied) {
      gate.release();
      (void)remove_clone(staging);
      // A step that fails because the clone was deleted under it is an abort, not a failure, and
      // is not logged as one.
      if (!dd_present(clone_root)) return RestoreOutcome::Incomplete;
      applog::warn("deferred_restore", "op failed: " + enginelog::escaped(kit::describe(applied.error())));
      return RestoreOutcome::Failed;
    }
    // With a batch of 3 the pauses come after the steps at index 2, 5, 8 and so on.
    if ((i + 1) % batch == 0) {
      dd_pause(gate, busy, pauses);
      if (!dd_present(clone_root)) return abandon(RestoreOutcome::Incomplete);
    }
  }

  // Gives waiters an opening between the last copy step and the publish. The clone may have gone
  // by the time the gate is back, hence the test that follows.
  gate.release();
  gate.take();
  if (!dd_present(clone_root)) return abandon(RestoreOutcome::Incomplete);
  // Parents are made only once the copy is finished, so a copy given up earlier leaves no empty
  // folders in the clone.
  if (auto parents = dd_make_parents(clone_root, rel); !parents) {
    applog::warn("deferred_restore",
                 "publish parent create failed: " + enginelog::escaped(kit::describe(parents.error())));
    // The outcome is worked out before abandon runs, so the presence test comes ahead of the
    // removal.
    return abandon(dd_present(clone_root) ? RestoreOutcome::Failed : RestoreOutcome::Incomplete);
  }
  // The rename shows the folder at its final path all at once; until then the clone holds nothing
  // there, and a later run sees it as still missing.
  const int err = dd_publish(staging, target);
  if (err == 0) return RestoreOutcome::Complete;
  if (dd_present(target)) return abandon(RestoreOutcome::Complete);  // restored by someone else meanwhile
  applog::warn("deferred_restore",
               "publish rename failed: " + enginelog::escaped(kit::describe(kit::from_errno(
                                               err, "rename " + kit::lossy_utf8(staging.native()) + " -> " +
                                                        kit::lossy_utf8(target.native())))));
  return abandon(RestoreOutcome::Failed);
}

}  // namespace

std::vector<fs::path> find_node_modules_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  dd_find(root, {}, out);
  return out;
}

// Keeps candidates in their order, without one trailing slash. Duplicates within the list itself
// pass through; `skip` only holds names settled beforehand.
std::vector<std::string> deferred_dir_candidates(const std::vector<std::string>& candidates,
                                                 const std::set<std::string, std::less<>>& skip) {
  std::vector<std::string> out;
  for (std::string_view candidate : candidates) {
    if (candidate.ends_with('/')) candidate.remove_suffix(1);
    if (candidate.empty()) continue;
    bool deferred_inside = false;
    for (std::string_view rest = candidate; !deferred_inside;) {
      const std::size_t slash = rest.find('/');
      const std::string_view component = rest.substr(0, slash);
      // A path is dropped if any component is a heavy folder other than node_modules.
      // "packages/web/node_modules" therefore stays as long as neither "packages" nor "web" is a
      // heavy name.
      deferred_inside = component != kNodeModules && is_heavy_dir_name(component);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (deferred_inside || is_os_junk_file(candidate)) continue;
    if (!skip.empty() && skip.contains(candidate)) continue;
    out.emplace_back(candidate);
  }
  return out;
}

// Only the first candidate with a git dir is asked. If git fails there, the result names that
// checkout with no folders, and later candidates are not tried.
std::optional<IgnoredNodeModules> ignored_node_modules(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (!has_git_dir(candidate)) continue;
    IgnoredNodeModules found{candidate, {}};
    const auto status = git_stdout_raw(candidate, {"status", "--porcelain", "--ignored"});
    for (std::string_view rest = status ? std::string_view(*status) : std::string_view(); !rest.empty();) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // Advances before any `continue` below, so each skipped line is still consumed; a last line
      // without a newline empties `rest`.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Porcelain output marks ignored entries with "!! ", so "!! web/node_modules/" yields the
      // path "web/node_modules/". The slash at the end is git's mark for a folder.
      if (!line.starts_with("!! ")) continue;
      const std::string_view path = line.substr(3);
      // Git quotes and escapes paths with special characters. They are not unescaped here, so the
      // raw text would name no real folder.
      if (path.starts_with('"')) {
        applog::warn("base",
                     "seed: skipping quoted ignored path in " + enginelog::escaped(kit::lossy_utf8(candidate.native())));
        continue;
      }
      if (path.ends_with('/') && dd_base_name(path) == kNodeModules) found.folders.emplace_back(path);
    }
    return found;
  }
  return std::nullopt;
}

std::vector<SeededDir> resolve_deferred_dirs(const fs::path& project, const std::vector<fs::path>& sources) {
  std::vector<SeededDir> out;
  std::set<std::string, std::less<>> seen;
  const auto take = [&](const std::vector<std::string>& candidates, const fs::path& source) {
    for (std::string& rel : deferred_dir_candidates(candidates, seen)) {
      // `seen` was already applied as the skip list, but before this loop began; the second test
      // catches a name repeated within the same list.
      if (!kit::valid_utf8(rel) || !is_safe_relpath(rel) || seen.contains(rel)) continue;
      seen.insert(rel);
      out.push_back({std::move(rel), source});
    }
  };
  std::vector<std::string> own;
  for (const fs::path& rel : find_node_modules_dirs(project)) own.push_back(rel.native());
  // The project goes first, so when both trees have the same relative path the project's copy is
  // the source.
  take(own, project);
  if (auto ignored = ignored_node_modules(sources)) take(ignored->folders, ignored->checkout);
  return out;
}

bool any_deferred_dir_missing(const std::vector<SeededDir>& dirs, const fs::path& clone_root) {
  for (const SeededDir& dir : dirs) {
    if (!dd_present(clone_root / dir.rel)) return true;
  }
  return false;
}

// All or nothing: a failed walk returns the error and drops the steps gathered so far.
kit::IoResult<std::vector<WarmOp>> plan_warm_ops(const fs::path& dir) {
  std::vector<WarmOp> ops;
  if (auto planned = dd_plan(dir, {}, 0, ops); !planned) return std::unexpected(planned.error());
  return ops;
}

// Steps must run in planned order on a fresh staging folder: mkdir makes one level only and fails
// if the folder is already there.
kit::IoResult<> apply_warm_op(const WarmOp& op, const fs::path& source_dir, const fs::path& staging_dir) {
  const fs::path from = source_dir / op.rel;
  const fs::path to = staging_dir / op.rel;
  if (op.kind == WarmOp::Kind::Clone) {
    auto cloned = clonefile_path(from, to);
    if (!cloned) {
      kit::IoError error = cloned.error();
      error.context = "clonefile " + kit::lossy_utf8(from.native()) + " -> " + kit::lossy_utf8(to.native());
      return std::unexpected(error);
    }
    return {};
  }
  if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(kit::last_error("create " + kit::lossy_utf8(to.native())));
  if (struct stat st {}; ::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
  return {};
}

// Gives nothing if the root is already claimed. The claim lasts as long as the returned slot, so
// the caller must keep it in a named variable.
std::optional<RestoreSlot> RestoreSlot::claim(const fs::path& clone_root) {
  DdInFlight& set = dd_in_flight();
  std::lock_guard lock(set.mutex);
  if (!set.roots.insert(clone_root).second) return std::nullopt;
  return RestoreSlot(clone_root);
}

// A moved-from optional still holds a value. Without the reset, the temporary that claim returns
// from would run the erase in its destructor as well.
RestoreSlot::RestoreSlot(RestoreSlot&& other) noexcept : root_(std::move(other.root_)) { other.root_.reset(); }

RestoreSlot::~RestoreSlot() {
  if (!root_) return;
  DdInFlight& set = dd_in_flight();
  std::lock_guard lock(set.mutex);
  set.roots.erase(*root_);
}

RestoreOutcome restore_deferred_dirs(const std::vector<SeededDir>& dirs, const fs::path& clone_root,
                                     std::mutex* gate, const std::function<bool()>& busy,
                                     const RestorePauses& pauses) {
  if (!dd_present(clone_root)) return RestoreOutcome::Incomplete;
  if (dirs.empty()) return RestoreOutcome::Complete;
  const auto slot = RestoreSlot::claim(clone_root);
  if (!slot) return RestoreOutcome::Incomplete;

  // Lying inside .git, staging copies stay out of git status and out of the folder search above,
  // which skips .git.
  const fs::path staging_root = clone_root / ".git" / kRestoreStagingName;
  // EEXIST is ordinary: the rmdir at the end takes the folder away only when it is empty, so
  // remaining entries keep it for the next run.
  int err = ::mkdir(staging_root.c_str(), 0777) == 0 ? 0 : errno;
  if (err == EEXIST) {
    // The staging root is a folder of the clone's own: through a link the
    // sweep below would remove another tree's entries.
    struct stat st {};
    if (::lstat(staging_root.c_str(), &st) != 0) err = errno;
    else err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  if (err != 0) {
    applog::warn("deferred_restore", "staging root create failed dst=" + dd_shown(clone_root) + " err=" +
                                         enginelog::value(kit::describe(kit::from_errno(err))));
    return RestoreOutcome::Incomplete;
  }
  std::unordered_set<std::string> restoring;
  for (const SeededDir& dir : dirs) restoring.emplace(dd_base_name(dir.rel));
  // Must come before the first staging folder of this run is made, because the sweep would match
  // its name and remove it.
  dd_clear_stale(staging_root, restoring);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> restored;
  // `complete` drops when a folder is left out for whatever reason, `failed` is set only for real
  // errors, and `stopped` means the clone has gone. A missing source alone gives Incomplete; an
  // error gives Failed, even if the clone vanishes later.
  bool complete = true;
  bool failed = false;
  bool stopped = false;
  for (const SeededDir& dir : dirs) {
    if (!dd_present(clone_root)) {
      stopped = true;
      break;
    }
    // Checked before the joins below: joining an absolute path such as "/x" would discard
    // `clone_root` altogether.
    if (!is_safe_relpath(dir.rel)) {
      applog::warn("deferred_restore:", "refusing unsafe relpath");
      complete = false;
      failed = true;
      continue;
    }
    const fs::path target = clone_root / dir.rel;
    // What is already there counts as done, so a repeated run only handles what is still missing.
    if (dd_present(target)) continue;
    const fs::path source = dir.source / dir.rel;
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
      complete = false;
      continue;
    }
    const RestoreOutcome one = dd_restore_one(source, target, dir.rel, clone_root, staging_root, gate, busy, pauses);
    if (one == RestoreOutcome::Complete) {
      restored.push_back(enginelog::value(kit::lossy_utf8(dd_base_name(dir.rel))));
    } else if (one == RestoreOutcome::Incomplete) {
      stopped = true;
      break;
    } else {
      applog::warn("deferred_restore_failed", "dst=" + dd_shown(clone_root) + " dir=" + enginelog::value(dir.rel));
      complete = false;
      failed = true;
    }
  }
  if (stopped) {
    applog::info("deferred_restore_aborted", "dst=" + dd_shown(clone_root) + " reason=dest-gone");
  }
  if (!restored.empty()) {
    std::string names;
    for (const std::string& name : restored) names += (names.empty() ? "" : ",") + name;
    applog::info("deferred_restore",
                 "dst=" + dd_shown(clone_root) + " dirs=[" + names + "] dur_ms=" + std::to_string(dd_ms_since(start)));
  }
  ::rmdir(staging_root.c_str());
  if (complete && !stopped) return RestoreOutcome::Complete;
  return failed ? RestoreOutcome::Failed : RestoreOutcome::Incomplete;
}

}  // namespace agents::clone
