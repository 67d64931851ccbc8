/*
 * Runs one-branch fetches against origin and keeps two small files in a clone's .git folder: the
 * time of its last good fetch, and a sign that a reopened session's branch was checked out.
 * Network runs share one helper whose three outcomes the callers turn into log lines. A good clone
 * fetch writes the time, the age query reads it back, and the refresh fetches again once that age
 * reaches the limit. Reopening a branch builds on the clone fetch and looks for work first,
 * because its checkout and clean change the tree. The other queries read refs to compare local
 * branches with origin's.
 */
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_steps/beside.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/io_error.hpp"
#include "kit/posix_file.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

// A marker holds a number of seconds; anything past this is no marker.
constexpr std::size_t kMarkerMaxBytes = std::size_t{64} << 10;

// How one network git command ended.
enum class FetchEnd : std::uint8_t { Ok, NonZero, NoRun };

// Runs `git -C folder args...` with origin's SSH settings within the network budget.
FetchEnd fetch_run_remote(const fs::path& folder, const std::vector<std::string>& args, const GitTiming& timing) {
  spawn_gate::Command command = git_remote_command(folder, args);
  const auto run = subprocess::capture_until(command, std::nullopt, timing.network);
  // A command that outlived the budget and one that never started both end here, so callers cannot
  // tell the two apart.
  if (!run) return FetchEnd::NoRun;
  return run->status.success() ? FetchEnd::Ok : FetchEnd::NonZero;
}

// The steady clock keeps durations right when the wall clock is set during a fetch.
std::int64_t fetch_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The clock in whole UNIX seconds; none before 1970.
std::optional<std::int64_t> fetch_unix_seconds(const GitTiming& timing) {
  // floor rounds down, so half a second before 1970 becomes -1 and is refused; a truncating cast
  // would make it 0.
  const auto since = std::chrono::floor<std::chrono::seconds>(timing.now().time_since_epoch()).count();
  if (since < 0) return std::nullopt;
  return static_cast<std::int64_t>(since);
}

// Turns any read failure into none, so a marker that cannot be read counts the same as a missing
// one.
std::optional<std::string> fetch_read_file(const fs::path& path) {
  auto text = kit::read_regular_file(path, kMarkerMaxBytes, kit::LastLink::Refuse);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The stored time of a marker: an optional "+" and decimal digits, nothing else.
std::optional<std::int64_t> fetch_parse_seconds(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped here. "++1000" still holds one afterwards and
  // fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines pass the digit check but exceed 64 bits, which from_chars reports through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // 9223372036854775808 fits the unsigned type but is one past the signed maximum, so the cast
  // would turn it negative.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Replaces `path` with `bytes` through a fresh file beside it and a rename, so
// a reader sees the old text or the new one and a link at `path` is replaced,
// not written through.
void fetch_replace_file(const fs::path& path, std::string_view bytes) {
  // Process id and serial together keep temporary names apart between processes and between
  // threads of one process.
  static std::atomic<unsigned> serial{0};
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  // O_EXCL fails when anything, even a link, already has the temporary name, so no existing file
  // is opened for writing.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool written = kit::write_all(fd, bytes, temp).has_value();
  // Closed even after a failed write, so the descriptor is not leaked. A close error counts as a
  // failed write, and the old marker then stays.
  const bool closed = ::close(fd) == 0;
  std::error_code ec;
  if (written && closed) fs::rename(temp, path, ec);
  if (!written || !closed || ec) fs::remove(temp, ec);
}

// `git fetch origin <refspec>` text for the log lines.
std::string fetch_command_text(std::string_view branch) {
  return "`git fetch origin " + enginelog::escaped(branch) + "`";
}

// Links are followed and errors read as no. The .git file of a linked worktree also gives no.
bool fetch_git_dir_is_folder(const fs::path& clone) {
  std::error_code ec;
  return fs::is_directory(clone / ".git", ec);
}

}  // namespace

// The leading "+" lets git move the tracking ref even when origin's branch was rewritten and the
// update is no fast-forward.
std::string one_branch_refspec(std::string_view branch) {
  std::string refspec = "+refs/heads/";
  refspec += branch;
  refspec += ":refs/remotes/origin/";
  refspec += branch;
  return refspec;
}

bool clone_fetch(const fs::path& clone, std::string_view branch, const GitTiming& timing) {
  const auto start = std::chrono::steady_clock::now();
  switch (fetch_run_remote(clone, {"fetch", "origin", one_branch_refspec(branch)}, timing)) {
    case FetchEnd::NoRun:
      applog::warn("clone", enginelog::escaped(clone.native()) + ": " + fetch_command_text(branch) +
                                " timed out — resetting onto carried ref");
      return false;
    case FetchEnd::NonZero:
      applog::warn("clone",
                   enginelog::escaped(clone.native()) + ": " + fetch_command_text(branch) +
                       " exited non-zero (no remote, unknown branch, or offline) — resetting onto carried ref");
      return false;
    case FetchEnd::Ok: break;
  }
  // Reached only after exit 0. A failed fetch keeps the older time, so it does not make the clone
  // look fresh.
  write_last_fetch(clone, timing);
  applog::info("clone_fetch", "clone=" + enginelog::value(clone.native()) + " branch=" + enginelog::value(branch) +
                                  " dur_ms=" + std::to_string(fetch_ms_since(start)));
  return true;
}

void base_fetch(const fs::path& project, const GitTiming& timing) {
  // A folder without git data is passed over silently; one with git data but no default branch
  // gets a warning below.
  if (!has_git_dir(project)) return;
  const std::string shown = enginelog::escaped(project.native());
  const auto branch = default_branch(project);
  if (!branch) {
    applog::warn("base", "fetch skipped for " + shown + ": no default branch resolved");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  switch (fetch_run_remote(project, {"fetch", "origin", one_branch_refspec(*branch)}, timing)) {
    case FetchEnd::NoRun:
      applog::warn("base", "fetch skipped for " + shown + ": " + fetch_command_text(*branch) +
                               " timed out or could not be spawned");
      return;
    case FetchEnd::NonZero:
      applog::warn("base", "fetch skipped for " + shown + ": " + fetch_command_text(*branch) +
                               " exited non-zero (no remote, unknown branch, or offline)");
      return;
    case FetchEnd::Ok: break;
  }
  applog::info("base_fetch", "project=" + enginelog::value(project.native()) + " branch=" + enginelog::value(*branch) +
                                 " dur_ms=" + std::to_string(fetch_ms_since(start)));
}

// Reader and writer both take the path from here, so neither touches a clone whose .git is not a
// folder.
std::optional<fs::path> last_fetch_marker_path(const fs::path& clone) {
  if (!fetch_git_dir_is_folder(clone)) return std::nullopt;
  return clone / ".git" / kLastFetchMarker;
}

std::optional<std::int64_t> last_fetch_age(const fs::path& clone, const GitTiming& timing) {
  const auto marker = last_fetch_marker_path(clone);
  if (!marker) return std::nullopt;
  const auto text = fetch_read_file(*marker);
  if (!text) return std::nullopt;
  const auto stored = fetch_parse_seconds(trim_white_space(*text));
  if (!stored) return std::nullopt;
  const auto now = fetch_unix_seconds(timing);
  // A time equal to now gives age 0. A later one, say 1090 read at 1089, gives none, so a clock
  // set back cannot keep a clone looking fresh.
  if (!now || *stored > *now) return std::nullopt;
  return *now - *stored;
}

// Failures stay silent because a missing marker only leads to one more fetch.
void write_last_fetch(const fs::path& clone, const GitTiming& timing) {
  const auto marker = last_fetch_marker_path(clone);
  if (!marker) return;
  const auto now = fetch_unix_seconds(timing);
  if (!now) return;
  fetch_replace_file(*marker, std::to_string(*now));
}

void refresh_if_stale(const fs::path& clone, const GitTiming& timing) {
  const auto branch = default_branch(clone);
  if (!branch) return;
  const auto age = last_fetch_age(clone, timing);
  // No age counts as stale. At age 89 nothing runs, at 90 the fetch does. Its result is dropped
  // because clone_fetch logs its own failures.
  if (!age || *age >= kFetchStaleSeconds) clone_fetch(clone, *branch, timing);
}

bool has_reopened_branch_marker(const fs::path& clone) {
  std::error_code ec;
  return fs::is_regular_file(clone / ".git" / kReopenedBranchMarker, ec);
}

bool is_origin_default_branch(const fs::path& folder, std::string_view branch) {
  if (!has_git_dir(folder)) return false;
  const auto origin = origin_branch_ref(folder);
  return origin && *origin == branch;
}

// The checks run from silent refusals to logged ones, and the network is used only once the clone
// is known to hold no work. Nothing changes the working tree before the checkout.
bool reopen_branch(const fs::path& clone, std::optional<std::string_view> requested, std::string_view agent_id,
                   const GitTiming& timing) {
  if (!requested) return false;
  // The trimmed name is used from here on, so " feature\n" reopens "feature".
  const std::string_view name = trim_white_space(*requested);
  if (name.empty() || !is_valid_branch_name(name)) return false;
  if (!has_git_dir(clone)) return false;
  // Without this, a .git that links to another repository would let the checkout move that
  // repository's HEAD.
  if (!check_git_contained(clone, clone)) return false;
  if (const auto current = default_branch(clone); current && *current == name) return false;

  const std::string agent = "agent=" + enginelog::value(agent_id);
  // The checkout and the clean below would discard what the clone holds.
  switch (clone_work(clone)) {
    case CloneWork::Work:
      applog::warn("clone_reopen_branch", agent + " outcome=default reason=work");
      return false;
    // An unreadable status is treated like work, since nobody can tell what the clean would
    // remove.
    case CloneWork::Unreadable:
      applog::warn("clone_reopen_branch", agent + " outcome=default reason=status-unreadable");
      return false;
    case CloneWork::None: break;
  }
  // Any failed fetch ends here under one reason; clone_fetch has already logged how it failed.
  if (!clone_fetch(clone, name, timing)) {
    applog::info("clone_reopen_branch", agent + " outcome=default reason=not-on-origin");
    return false;
  }
  // Not forced, and an ignored file of the clone's (a local .env) that the
  // branch tracks makes git refuse rather than replace it.
  if (!git_ok(clone, {"checkout", "--no-overwrite-ignore", "-B", std::string(name), "origin/" + std::string(name)})) {
    applog::warn("clone_reopen_branch", agent + " outcome=default reason=checkout-failed");
    return false;
  }
  // Runs only after a successful checkout, so a refused one leaves the untracked files in place.
  clear_untracked(clone);
  if (fetch_git_dir_is_folder(clone)) {
    // An entry planted at the marker's name as a link is refused, never
    // written through (O_TRUNC would empty whatever file it names).
    const fs::path marker = clone / ".git" / kReopenedBranchMarker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Saved first, because building the log text may change errno.
      const int err = errno;
      applog::warn("clone_reopen_branch",
                   agent + " marker_write_failed kind=" + std::string(kit::kind_name(kit::kind_of_errno(err))));
    } else {
      ::close(fd);
    }
  }
  applog::info("clone_reopen_branch", agent + " outcome=named");
  return true;
}

std::optional<bool> born_base_behind_origin(const fs::path& folder) {
  if (!has_git_dir(folder)) return false;
  // HEAD is read while the branch is looked up, the two tips at once: the
  // answer waits for two git runs, not five.
  std::future<bool> born = run_beside(head_is_born, folder);
  bool origin_resolves = false;
  const auto branch = default_branch(folder, origin_resolves);
  // Checked before the missing branch, so a repository without a commit answers none rather than
  // no.
  if (!born.get()) return std::nullopt;
  if (!branch) return false;
  const std::string origin_ref = "origin/" + *branch;
  // The full name picks the branch even when a tag shares its name.
  const std::string local_ref = "refs/heads/" + *branch;
  std::future<std::optional<std::string>> origin_tip =
      run_beside([](const fs::path& f, const std::string& ref) { return git_stdout(f, {"rev-parse", "--verify", ref}); },
                 folder, origin_ref);
  const auto local_tip = git_stdout(folder, {"rev-parse", "--verify", local_ref});
  const auto origin = origin_tip.get();
  // Git counts a commit as its own ancestor, so equal tips must be ruled out here for the answer
  // to mean strictly behind.
  if (!origin || !local_tip || *origin == *local_tip) return false;
  // Succeeds only when the local tip is part of origin's history; a local branch that is ahead or
  // has diverged gives no.
  return git_ok(folder, {"merge-base", "--is-ancestor", local_ref, origin_ref});
}

bool base_behind_origin(const fs::path& folder, bool unborn) {
  return born_base_behind_origin(folder).value_or(unborn);
}

bool origin_ref_available(const fs::path& project, const std::optional<std::string>& project_origin,
                          const std::optional<std::string>& wanted_origin, const std::vector<FolderOrigin>& siblings) {
  // Two absent origins compare equal, so without this return a project with no origin would match
  // a missing wanted one.
  if (!wanted_origin) return false;
  // Having the origin URL is not enough: a repository that never fetched has no origin ref to
  // resolve.
  auto carries_origin_branch = [](const fs::path& folder) {
    const auto branch = default_branch(folder);
    return branch && git_stdout(folder, {"rev-parse", "--verify", "origin/" + *branch}).has_value();
  };
  if (project_origin == wanted_origin && carries_origin_branch(project)) return true;
  for (const FolderOrigin& sibling : siblings) {
    if (sibling.origin == wanted_origin && carries_origin_branch(sibling.folder)) return true;
  }
  return false;
}

}  // namespace agents::clone
