#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_steps/beside.hpp"
#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

// Where a new clone's copied index waits while the checkout writes the tree.
constexpr const char* kIndexAsideName = "index.vantory-aside";
// An exclude file past this is the agent's own doing, not git's: left alone.
constexpr std::size_t kExcludeMaxBytes = std::size_t{64} << 10;

std::int64_t boot_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::optional<std::string> boot_origin_url(const fs::path& folder) {
  return git_stdout(folder, {"remote", "get-url", "origin"});
}

bool boot_has_exclude_line(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (trim_white_space(rest.substr(0, nl)) == kExcludeLine) return true;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return false;
}

// Appends the exclude line to .git/info/exclude unless a line of it already
// says the same; every error is ignored (git then merely shows the files).
void boot_ensure_exclude_line(const fs::path& clone) {
  const fs::path info = clone / ".git" / "info";
  const fs::path exclude = info / "exclude";
  std::string existing;
  if (auto text = kit::read_regular_file(exclude, kExcludeMaxBytes, kit::LastLink::Refuse)) {
    existing = std::move(*text);
    if (boot_has_exclude_line(existing)) return;
  } else if (text.error() != ENOENT) {
    // A folder, a FIFO, a link or a file past the cap the agent put there:
    // opening it to append would fail, wait for a reader or write into the
    // file the link names, so it is left as it is.
    return;
  }
  std::error_code ec;
  fs::create_directories(info, ec);
  // a link planted since the read is refused too
  const int fd = ::open(exclude.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line;
  if (!existing.empty() && existing.back() != '\n') line += '\n';
  line += kExcludeLine;
  line += '\n';
  (void)kit::write_all(fd, line, exclude);
  ::close(fd);
}

// Whether a path git names is only OS clutter, which a reset may discard.
bool boot_is_clutter(std::string_view path) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".DS_Store";
}

// Whether `git status --porcelain -z` output names anything but OS clutter:
// changes in the index or the work tree, or untracked files. Rename and copy
// entries carry their source path as a field of its own.
bool boot_status_shows_work(std::string_view status) {
  while (!status.empty()) {
    const auto end = status.find('\0');
    const std::string_view entry = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
    if (entry.empty()) continue;
    if (entry.size() < 4 || !boot_is_clutter(entry.substr(3))) return true;
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') {
      const auto source_end = status.find('\0');
      const std::string_view source = status.substr(0, source_end);
      status = source_end == std::string_view::npos ? std::string_view{} : status.substr(source_end + 1);
      if (!boot_is_clutter(source)) return true;
    }
  }
  return false;
}

// Why resetting a clone in use onto origin's `branch` would lose work, or
// none when it would not: the checkout and `git clean -fd` discard
// uncommitted and untracked files, and moving the branch drops commits that
// origin's branch does not contain.
std::optional<std::string> boot_reset_risk(const fs::path& clone, const std::string& branch) {
  switch (clone_work(clone)) {
    case CloneWork::Unreadable: return "the clone's status could not be read";
    case CloneWork::Work: return "the clone has uncommitted or untracked work";
    case CloneWork::None: break;
  }
  if (head_is_born(clone) && !git_ok(clone, {"merge-base", "--is-ancestor", "HEAD", "origin/" + branch}))
    return "HEAD has commits that origin/" + enginelog::escaped(branch) + " does not contain";
  return std::nullopt;
}

// `-c checkout.workers=N` for the checkout of a new copy: git writes the
// tree's files from that many processes, which on thousands of small files
// takes about half the time of one; never more than a few, so a loaded
// machine is not asked for a process per core.
std::vector<std::string> boot_checkout_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned workers = std::clamp(cores, 1U, 8U);
  return {"-c", "checkout.workers=" + std::to_string(workers)};
}

// Whose copy a reset works on: a new one, whose state the project's is and may
// be discarded, or one an agent has used, whose files are its own.
enum class BootCopy : std::uint8_t { New, InUse };

// Removes every entry of the clone's folder but its .git.
void boot_clear_work_tree(const fs::path& clone) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(clone, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) fs::remove_all(entry, ec);
}

// `fill` is null for a copy whose work tree is already there.
Result<> boot_reset(const fs::path& clone, CloneMode mode, BootCopy copy, const GitTiming& timing,
                    const TreeFill* fill = nullptr) {
  const auto whole = [&]() -> Result<> { return fill != nullptr ? fill->whole() : Result<>{}; };
  if (!has_git_dir(clone)) return whole();
  // The branch is looked up while the containment is checked: both only read.
  std::future<DefaultBranch> lookup = fill != nullptr && fill->branch
                                          ? std::async(std::launch::deferred, fill->branch)
                                          : run_beside(look_up_default_branch, clone);
  if (auto contained = check_git_contained(clone, clone); !contained) {
    if (auto filled = whole(); !filled) return filled;
    return contained;
  }
  boot_ensure_exclude_line(clone);

  const std::string shown = enginelog::escaped(clone.native());
  const DefaultBranch found = lookup.get();
  const std::optional<std::string>& branch = found.name;
  bool origin_resolves = found.origin_resolves;
  if (!branch) {
    applog::warn("clone", shown + ": no default branch resolved — leaving working copy as-is");
    return whole();
  }
  if (mode == CloneMode::Launch) {
    const auto age = last_fetch_age(clone, timing);
    if (!age || *age >= kFetchStaleSeconds) {
      clone_fetch(clone, *branch, timing);  // on failure the reset goes onto the refs the clone carries
      origin_resolves = false;              // the fetch may have pruned it
    } else {
      applog::info("clone_fetch_skipped", "clone=" + enginelog::value(clone.native()) +
                                              " branch=" + enginelog::value(*branch) +
                                              " reason=fresh age_s=" + std::to_string(*age));
    }
  }

  const std::string origin_ref = "origin/" + *branch;
  const std::string target =
      origin_resolves || git_stdout(clone, {"rev-parse", "--verify", origin_ref}) ? origin_ref : *branch;
  const auto start = std::chrono::steady_clock::now();
  // A copy made by cp carries no file times, so every index entry looks
  // changed and the forced checkout would rewrite the whole tree; a refresh
  // reads the files once and leaves only the really changed ones to it.
  if (fill == nullptr) (void)git_ok(clone, {"update-index", "-q", "--refresh"});
  if (copy == BootCopy::InUse) {
    // Neither forced nor free to overwrite ignored files: an ignored file of
    // the clone's (a local .env) that the target has begun to track makes git
    // refuse, where a forced checkout would replace it with the tracked one.
    if (!git_ok(clone, {"checkout", "--no-overwrite-ignore", "-B", *branch, target})) {
      applog::warn("clone_bootstrap", shown + ": reset skipped — `git checkout --no-overwrite-ignore -B " +
                                          enginelog::escaped(*branch) + " " + enginelog::escaped(target) +
                                          "` failed (an ignored or untracked file in its way, or a local change)");
      return {};
    }
  } else {
    // The copied index names files an empty tree does not hold: without it
    // the checkout writes them without first comparing each one.
    const fs::path index = clone / ".git" / "index";
    const fs::path set_aside = clone / ".git" / kIndexAsideName;
    const bool aside = fill != nullptr && ::rename(index.c_str(), set_aside.c_str()) == 0;
    std::vector<std::string> checkout = boot_checkout_workers();
    checkout.insert(checkout.end(), {"checkout", "-f", "-B", *branch, target});
    const bool checked_out = git_ok(clone, checkout);
    if (!checked_out) {
      applog::warn("clone", shown + ": `git checkout -f -B " + enginelog::escaped(*branch) + " " +
                                enginelog::escaped(target) + "` failed — leaving working copy as-is");
      if (fill == nullptr) return {};
      boot_clear_work_tree(clone);  // whatever the failed checkout wrote
      if (aside) (void)::rename(set_aside.c_str(), index.c_str());
      return whole();
    }
    if (aside) (void)::unlink(set_aside.c_str());
  }
  bool untracked = true;  // what the copy carried, until the fill says otherwise
  if (fill != nullptr) {
    auto filled = fill->untracked();
    if (!filled) return std::unexpected(filled.error());
    untracked = *filled;
  }
  applog::debug("clone_reset", "clone=" + enginelog::value(clone.native()) + " onto=" + enginelog::value(target) +
                                   " dur_ms=" + std::to_string(boot_ms_since(start)));
  if (untracked) clear_untracked(clone);
  if (mode != CloneMode::Eager) nested_refresh(clone, timing);
  return {};
}

}  // namespace

DefaultBranch look_up_default_branch(const fs::path& tree) {
  DefaultBranch found;
  found.name = default_branch(tree, found.origin_resolves);
  return found;
}

CloneWork clone_work(const fs::path& clone) {
  const auto status = git_stdout_raw(clone, {"status", "--porcelain", "-z", "--untracked-files=all"});
  if (!status) return CloneWork::Unreadable;
  return boot_status_shows_work(*status) ? CloneWork::Work : CloneWork::None;
}

Result<> reset_clone(const fs::path& clone, CloneMode mode, const GitTiming& timing) {
  return boot_reset(clone, mode, BootCopy::New, timing);
}

Result<> reset_filled_clone(const fs::path& clone, CloneMode mode, const GitTiming& timing, const TreeFill& fill) {
  return boot_reset(clone, mode, BootCopy::New, timing, &fill);
}

void nested_refresh(const fs::path& clone, const GitTiming& timing) {
  for (const fs::path& repo : find_nested_repos(clone)) {
    if (!check_git_contained(repo, clone)) continue;
    const auto start = std::chrono::steady_clock::now();
    spawn_gate::Command command = spawn_gate::command("git");
    command.arg("-C").arg(repo.native()).arg("pull").arg("--ff-only");
    const auto run = subprocess::capture_until(command, std::nullopt, timing.network);
    if (!run) {
      applog::warn("nested_refresh",
                   "repo=" + enginelog::value(repo.native()) + " `git pull --ff-only` timed out — left as-is");
    } else if (run->status.success()) {
      applog::debug("nested_refresh",
                    "repo=" + enginelog::value(repo.native()) + " dur_ms=" + std::to_string(boot_ms_since(start)));
    }
    // Another exit (diverged, no upstream) leaves the repository as it is, unlogged.
  }
}

bool clone_knows_origin_branch(const fs::path& clone) {
  bool origin_resolves = false;
  const auto branch = default_branch(clone, origin_resolves);
  return branch && (origin_resolves || git_stdout(clone, {"rev-parse", "--verify", "origin/" + *branch}));
}

void clone_bootstrap(const fs::path& clone, const GitTiming& timing) {
  if (!has_git_dir(clone)) return;
  if (clone_knows_origin_branch(clone)) return;
  if (!boot_origin_url(clone)) return;
  if (!check_git_contained(clone, clone)) return;

  const std::string shown = enginelog::escaped(clone.native());
  const auto start = std::chrono::steady_clock::now();
  spawn_gate::Command fetch = git_remote_command(clone, {"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*"});
  const auto fetched = subprocess::capture_until(fetch, std::nullopt, timing.network);
  if (!fetched) {
    applog::warn("clone_bootstrap", shown + ": fetch timed out or could not be spawned");
    return;
  }
  if (!fetched->status.success()) {
    applog::warn("clone_bootstrap", shown + ": fetch exited non-zero (no remote or offline)");
    return;
  }
  spawn_gate::Command set_head = git_remote_command(clone, {"remote", "set-head", "origin", "--auto"});
  (void)run_git_limited(set_head, timing.network);

  // The clone may be in use (made from an empty origin, or offline): the
  // reset is only for a clone that holds nothing it would discard.
  const auto branch = default_branch(clone);
  const auto risk = branch ? boot_reset_risk(clone, *branch) : std::nullopt;
  if (risk) {
    applog::warn("clone_bootstrap", shown + ": reset skipped — " + *risk);
  } else if (!boot_reset(clone, CloneMode::Spare, BootCopy::InUse, timing)) {
    return;
  }
  applog::info("clone_bootstrap", "clone=" + enginelog::value(clone.native()) +
                                      " born=" + (head_is_born(clone) ? "yes" : "no") +
                                      " dur_ms=" + std::to_string(boot_ms_since(start)));
}

OriginSync compare_origins(const std::optional<std::string>& project, const std::optional<std::string>& clone) {
  if (project && clone) {
    if (*project == *clone) return {OriginSync::Kind::Agree, {}, {}};
    return {OriginSync::Kind::Conflict, *project, *clone};
  }
  if (clone) return {OriginSync::Kind::Capture, *clone, {}};
  if (project) return {OriginSync::Kind::Inject, *project, {}};
  return {};
}

namespace {

void boot_sync_origins(const fs::path& project, const fs::path& clone, const std::optional<std::string>& project_url,
                       const std::optional<std::string>& clone_url) {
  const OriginSync sync = compare_origins(project_url, clone_url);
  switch (sync.kind) {
    case OriginSync::Kind::Capture:
      // "--": a URL is never read as an option of `git remote add`.
      if (!git_ok(project, {"remote", "add", "--", "origin", sync.url}))
        applog::warn("capture",
                     "origin into " + enginelog::escaped(project.native()) + " failed — leaving project config as-is");
      return;
    case OriginSync::Kind::Inject:
      if (!git_ok(clone, {"remote", "add", "--", "origin", sync.url}))
        applog::warn("inject",
                     "origin into " + enginelog::escaped(clone.native()) + " failed — leaving clone config as-is");
      return;
    case OriginSync::Kind::Conflict:
      applog::warn("conflicting", "origin between project " + enginelog::escaped(project.native()) + " and clone " +
                                      enginelog::escaped(clone.native()) + " — keeping project's");
      return;
    case OriginSync::Kind::Agree: return;
  }
}

}  // namespace

void sync_origin_remote(const fs::path& project, const fs::path& clone) {
  if (!has_git_dir(project) || !has_git_dir(clone)) return;
  // The two git runs at once: neither waits for the other.
  std::future<std::optional<std::string>> project_url = run_beside(boot_origin_url, project);
  const std::optional<std::string> clone_url = boot_origin_url(clone);
  boot_sync_origins(project, clone, project_url.get(), clone_url);
}

void sync_origin_remote(const fs::path& project, const fs::path& clone, const std::string& project_url) {
  if (!has_git_dir(project) || !has_git_dir(clone)) return;
  boot_sync_origins(project, clone, project_url, boot_origin_url(clone));
}

void adopt_origin_from_siblings(const fs::path& project, const std::vector<fs::path>& candidates) {
  if (boot_origin_url(project)) return;
  for (const fs::path& candidate : candidates) {
    if (has_git_dir(candidate) && boot_origin_url(candidate)) {
      sync_origin_remote(project, candidate);
      return;
    }
  }
}

}  // namespace agents::clone
