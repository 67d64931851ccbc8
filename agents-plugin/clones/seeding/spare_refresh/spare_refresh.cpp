/*
 * Brings an existing clone back in line with its project, finds build output folders in a tree,
 * and starts remote passes on background threads. The refresh first decides whether the clone is
 * still usable, by its origin, its HEAD and a reset, and discards it if not. Only after that does
 * it touch ignored files: those the project has lost are deleted, then the project's current ones
 * are seeded. Its result tells whether the path is left in a usable state, not whether a clone is
 * still there. The thread starters return at once, and their threads own what they work with.
 */
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_carry/carry.hpp"
#include "agents-plugin/clones/paths/clone_steps/error.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/clones/paths/scan_steps/scan_steps.hpp"
#include "agents-plugin/clones/copy/clone_seed_apply/seed_apply.hpp"
#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/io_error.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

std::string sr_shown(const fs::path& path) { return enginelog::value(kit::lossy_utf8(path.native())); }

std::int64_t sr_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Removes the clone as untrustworthy: no when something of it is still at
// its path, which then must not be taken for a clone.
bool sr_discard(const fs::path& clone, std::string_view reason, const CreateOptions& options) {
  struct stat st {};
  // A failed removal matters only if the path is still occupied. The lstat runs last, so errno is
  // its own: ENOENT means the path is free, while another error, such as EACCES, leaves that open
  // and counts as occupied.
  if (auto removed = remove_clone(clone, options.pauses);
      !removed && (::lstat(clone.c_str(), &st) == 0 || errno != ENOENT)) {  // a trash left behind frees the path
    applog::warn("spare_discard_failed", "dst=" + sr_shown(clone) + " reason=" + std::string(reason) +
                                             " err=" + enginelog::escaped(removed.error().text()));
    return false;
  }
  applog::info("spare_discarded", "dst=" + sr_shown(clone) + " reason=" + std::string(reason));
  return true;
}

// The ignored files of `dir` worth seeding (no promote-ignore patterns); a
// failed listing gives none.
std::vector<std::string> sr_ignored_files(const fs::path& dir) {
  auto listing = ignored_listing(dir);
  if (!listing) return {};
  return carry_filter(listing->paths, {});
}

// lstat makes a dangling link count as present, so the project having such a link keeps the
// clone's file.
bool sr_absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

// Removes `root`/`rel` (a safe relative path) without going through a link:
// every folder on the way must be a folder of its own.
Result<> sr_remove_file(const fs::path& root, std::string_view rel) {
  const fs::path target = root / rel;
  fs::path at = root;
  // Checks the parents only: for "a/b/c" it looks at root/a and root/a/b, then stops as no slash
  // is left. The last component needs no check, because remove deletes a link itself and not its
  // target.
  for (std::size_t from = 0;;) {
    const std::size_t slash = rel.find('/', from);
    if (slash == std::string_view::npos) break;
    at /= std::string(rel.substr(from, slash - from));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::unexpected(io_failure("remove " + target.string(), kit::last_error()));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(io_failure("remove " + target.string(), kit::from_errno(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR)));
    from = slash + 1;
  }
  std::error_code ec;
  // remove returns false without an error when nothing was there, so a file that is already gone
  // counts as success.
  if (!fs::remove(target, ec) && ec)
    return std::unexpected(io_failure("remove " + target.string(), kit::from_errno(ec.value())));
  return {};
}

// Removes the folders above `root`/`rel` that it left empty, nearest first,
// never `root` itself; the first that stays ends it.
void sr_remove_empty_parents(const fs::path& root, const std::string& rel) {
  std::string dir = rel;
  // For "a/b/c" this tries root/a/b and then root/a. A name without a slash has no parent to
  // remove, so the loop does not run.
  for (std::size_t slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
    dir.resize(slash);
    if (::rmdir((root / dir).c_str()) != 0) return;  // rmdir removes neither a link nor a folder with entries
  }
}

// The ignored files of the clone that the project no longer has.
std::size_t sr_remove_stale(const fs::path& project, const fs::path& clone, const std::vector<std::string>& in_project,
                            const std::vector<std::string>& in_clone) {
  const std::unordered_set<std::string> project_has(in_project.begin(), in_project.end());
  std::size_t removed = 0;
  for (const std::string& rel : in_clone) {
    // Missing from the project's list is not proof enough: a failed listing gives an empty list,
    // and a file may exist there without being ignored any more. The check on disk keeps the
    // clone's copy in both cases.
    if (project_has.contains(rel) || !is_safe_relpath(rel) || !sr_absent(project / rel)) continue;
    if (auto gone = sr_remove_file(clone, rel); !gone) {
      applog::warn("spare_config_refresh:", "remove failed: " + enginelog::escaped(gone.error().text()));
      continue;
    }
    ++removed;
    sr_remove_empty_parents(clone, rel);
  }
  return removed;
}

// False means that the body never ran. The thread is detached and nobody waits for it, so the body
// must own its data and not refer to the caller's.
bool sr_start(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

bool is_build_output_dir_name(std::string_view name) {
  // The heavy names include node_modules, but that holds installed dependencies and not build
  // output, so it is taken out here.
  return name != "node_modules" && is_heavy_dir_name(name);
}

// Returns true after a refresh and also after a successful discard, so a caller must not conclude
// from true that the clone exists. False means that remains of a discarded clone still occupy the
// path.
bool spare_config_refresh(const fs::path& project, const fs::path& clone, CloneMode mode,
                          const CreateOptions& options) {
  discard_partial_warming(clone, clone);

  const OriginSync origins = compare_origins(git_stdout(project, {"remote", "get-url", "origin"}),
                                             git_stdout(clone, {"remote", "get-url", "origin"}));
  if (origins.kind == OriginSync::Kind::Conflict) {
    return sr_discard(clone, "origin_conflict", options);
  }
  // A clone without a first commit is useless only when the project has one; if both are unborn,
  // the refresh goes on.
  if (!head_is_born(clone) && head_is_born(project)) {
    return sr_discard(clone, "unborn_spare", options);
  }
  // A failed reset discards the clone only if git still finds a repository from there. When
  // rev-parse fails as well, the run goes on to the check for git entries below.
  if (!reset_clone(clone, mode, options.git) && git_stdout(clone, {"rev-parse", "--git-dir"})) {
    return sr_discard(clone, "git_not_contained", options);
  }
  sync_origin_remote(project, clone);

  // Ignored files can be listed only with git on both sides. Without it the refresh ends here,
  // with no file carried over.
  if (!has_git_entry(project) || !has_git_entry(clone)) return true;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> in_project = sr_ignored_files(project);
  const std::vector<std::string> in_clone = sr_ignored_files(clone);
  // Has to come before the seeding. If the clone has cfg/x and the project now has a file cfg,
  // removing cfg/x and the emptied folder frees the name for the new file.
  const std::size_t removed = sr_remove_stale(project, clone, in_project, in_clone);

  (void)seed_apply(safe_config_entries(in_project, project), clone);
  applog::info("spare_config_refreshed", "clone=" + sr_shown(clone) + " removed=" + std::to_string(removed) +
                                             " dur_ms=" + std::to_string(sr_ms_since(start)));
  return true;
}

void build_output_dirs(const fs::path& root, const fs::path& dir, std::vector<fs::path>& found) {
  // Depth first with a stack of its own: a deep tree costs heap, not the thread's stack.
  std::vector<fs::directory_iterator> stack;
  // A folder that cannot be opened is left out without a word, so the result may be incomplete.
  const auto enter = [&](const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (!ec) stack.push_back(std::move(it));
  };
  enter(dir);
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // A copy, because advancing the iterator replaces the entry it refers to.
    const fs::directory_entry entry = *it;
    std::error_code ec;
    it.increment(ec);
    // The end iterator makes the next round pop this folder. The entry already copied is still
    // handled below.
    if (ec) it = fs::directory_iterator();  // the rest of this folder cannot be read
    std::error_code type_ec;
    const fs::file_status status = entry.symlink_status(type_ec);
    // The status is that of the entry itself, so a link to a folder is not a directory here and
    // the walk cannot leave the tree or run in circles.
    if (type_ec || status.type() != fs::file_type::directory) continue;
    const std::string name = entry.path().filename().string();
    // Needed before the next test: node_modules does not count as build output, so without this
    // line it would be entered and searched.
    if (name == ".git" || name == "node_modules") continue;
    if (is_build_output_dir_name(name)) {
      // Paths are relative to root even when the walk starts lower: with root /p and dir /p/web,
      // the folder /p/web/target is recorded as web/target. A recorded folder is not entered.
      found.push_back(entry.path().lexically_relative(root));
      continue;
    }
    enter(entry.path());  // may grow the stack: `it` is not used after this
  }
}

bool spawn_host_spare_refresh(std::shared_ptr<LifeCycle> life_cycle, std::string host_id,
                              std::vector<std::string> project_ids) {
  return sr_start([life_cycle = std::move(life_cycle), host_id = std::move(host_id),
                   project_ids = std::move(project_ids)]() mutable {
    // The projects are handled one after the other on a single thread, so a slow pass delays those
    // behind it.
    for (const std::string& project_id : project_ids) life_cycle->remote_spare_pass(host_id, project_id);
    // If this was the last reference, the LifeCycle is destroyed here, on the background thread.
    life_cycle.reset();
  });
}

bool spawn_spare_refresh_after_close(std::shared_ptr<LifeCycle> life_cycle, std::string host_id,
                                     std::string project_id) {
  return sr_start([life_cycle = std::move(life_cycle), host_id = std::move(host_id),
                   project_id = std::move(project_id)]() mutable {
    // The captured shared pointer keeps the LifeCycle alive during the pass, even if the caller
    // has dropped its own by then.
    life_cycle->remote_spare_pass(host_id, project_id);
    life_cycle.reset();
  });
}

}  // namespace agents::clone
