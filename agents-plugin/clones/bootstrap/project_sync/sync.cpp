#include "agents-plugin/clones/bootstrap/project_sync/sync.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <system_error>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {

namespace {

namespace fs = std::filesystem;

// The headers of git's abort lists whose entries are paths in the way.
constexpr std::array<std::string_view, 5> kSyncListHeaders = {
    "would be overwritten by checkout:", "would be removed by checkout:", "would lose untracked files in them:",
    "the following entries are not up to date:", "by sparse checkout update:"};

// The lines of a text: each ends at a line break, a carriage return before it dropped.
std::vector<std::string_view> sync_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

bool sync_is_header(std::string_view line) {
  return std::any_of(kSyncListHeaders.begin(), kSyncListHeaders.end(),
                     [line](std::string_view header) { return line.ends_with(header); });
}

// The path of an entry line (one tab or four spaces cut), none for another line.
std::optional<std::string_view> sync_entry(std::string_view line) {
  if (line.starts_with('\t')) return line.substr(1);
  if (line.starts_with("    ")) return line.substr(4);
  return std::nullopt;
}

// The lines that may end a list.
bool sync_closes_list(std::string_view line) {
  constexpr std::array<std::string_view, 5> kPrefixes = {"Please ", "error: ", "Aborting", "warning: ", "hint: "};
  return line.empty() || std::any_of(kPrefixes.begin(), kPrefixes.end(),
                                     [line](std::string_view prefix) { return line.starts_with(prefix); });
}

std::int64_t sync_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string sync_project_field(const fs::path& project) { return "project=" + enginelog::value(project.native()); }

bool sync_listed(std::span<const std::string> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// `folder` as a real path, none when it cannot be resolved.
std::optional<fs::path> sync_real_path(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// `rel` below `project`, appended as text so that an absolute text stays below it.
fs::path sync_below(const fs::path& project, std::string_view rel) {
  return fs::path(project.native() + "/" + std::string(rel));
}

bool sync_exists_no_follow(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Whether a folder on the way from `project` to `rel` is a link: the entry
// itself would then lie wherever the link leads, and is never moved.
bool sync_below_link(const fs::path& project, std::string_view rel) {
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    std::error_code ec;
    const auto status = fs::symlink_status(sync_below(project, rel.substr(0, slash)), ec);
    if (ec || status.type() != fs::file_type::directory) return true;
  }
  return false;
}

std::uint64_t sync_unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// What became of the staged versions of the rescued paths.
enum class SyncStaged : std::uint8_t {
  None,    // the index holds nothing of them beyond the head's
  Kept,    // their staged diff is in a patch file of the rescue folder
  Failed,  // git did not write that diff
};

// A name in the rescue folder `dir` that no moved entry holds: kSyncStagedPatch,
// else "staged-<n>.patch". The entries of `moved` paths hold at most that many.
fs::path sync_patch_path(const fs::path& dir, std::size_t moved) {
  fs::path path = dir / kSyncStagedPatch;
  for (std::size_t n = 1; n <= moved && sync_exists_no_follow(path); ++n)
    path = dir / ("staged-" + std::to_string(n) + ".patch");
  return path;
}

// Keeps the staged diff of `pathspecs` (binary contents included) in a patch
// file of the rescue folder `dir`, for `git apply --cached` on the head, before
// a reset drops it. An empty diff leaves no file. The user's diff settings
// (colour, prefixes, external and text-conversion drivers) are overridden, so
// that the patch applies as git writes it by default.
SyncStaged sync_keep_staged(const fs::path& project, const fs::path& dir, const std::vector<std::string>& pathspecs) {
  const fs::path patch = sync_patch_path(dir, pathspecs.size());
  std::vector<std::string> diff = {"diff",          "--cached",        "--binary",        "--no-color",
                                   "--no-ext-diff", "--no-textconv",   "--src-prefix=a/", "--dst-prefix=b/",
                                   "--output=" + patch.native(),       "--"};
  diff.insert(diff.end(), pathspecs.begin(), pathspecs.end());
  std::error_code ec;
  if (!git_ok(project, diff)) {
    fs::remove(patch, ec);  // a part of the diff is no patch
    return SyncStaged::Failed;
  }
  const auto size = fs::file_size(patch, ec);
  if (ec) return SyncStaged::Failed;
  if (size != 0) return SyncStaged::Kept;
  fs::remove(patch, ec);
  return SyncStaged::None;
}

// Whether a network git command, in the C locale, ran to exit 0 within the network budget.
bool sync_fetch(const fs::path& project, const std::vector<std::string>& args, const GitTiming& timing) {
  spawn_gate::Command command = git_remote_command(project, args);
  command.env("LC_ALL", "C").env("LANGUAGE", "C");
  const auto run = subprocess::capture_until(command, std::nullopt, timing.network);
  return run && run->status.success();
}

// git writes each message in one piece of at most this many bytes ("error: "
// included) and a line break: a longer list of paths is cut there, maybe
// inside a name.
constexpr std::size_t kSyncGitMessageBytes = 4095;

// `bytes` without the entry lines that end where git cut their message: the
// name there may be part of a longer one. The rest of the list is reported,
// and what was cut comes back in the next abort once those are out of the way.
std::string sync_without_cut_entries(std::string_view bytes) {
  std::string kept;
  std::optional<std::size_t> header;  // where the line that opened the open list starts
  for (std::size_t at = 0; at < bytes.size();) {
    const auto nl = bytes.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    const std::size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
    std::string_view line = bytes.substr(at, end - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const bool entry = sync_entry(line).has_value();
    const bool cut = entry && header && end - *header >= kSyncGitMessageBytes;
    if (!entry) header = sync_is_header(line) ? std::optional<std::size_t>(at) : std::nullopt;
    if (!cut) kept.append(bytes.substr(at, next - at));
    at = next;
  }
  return kept;
}

// The standard error of a checkout as text, without a line that may hold part
// of a name: one that git cut, or the last one of a text that filled what the
// run keeps.
std::string sync_checkout_error(const GitOutput& run) {
  std::string_view bytes = run.stderr_bytes;
  if (bytes.size() >= default_git_budget().stderr_cap) {
    const auto nl = bytes.rfind('\n');
    bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(0, nl + 1);
  }
  return kit::lossy_utf8(sync_without_cut_entries(bytes));
}

// The collision paths of a failed retry: none when it did not start or its
// text is not explained.
std::vector<std::string> sync_retry_paths(const std::optional<GitOutput>& run) {
  if (!run) return {};
  const std::string text = sync_checkout_error(*run);
  if (checkout_abort_unexplained(text)) return {};
  return collision_paths(text);
}

class SyncRun {
 public:
  SyncRun(const fs::path& project, const SyncRequest& request, const GitTiming& timing)
      : project_(project), request_(request), timing_(timing), field_(sync_project_field(project)) {}

  SyncOutcome run();

 private:
  std::string dur() const { return " dur_ms=" + std::to_string(sync_ms_since(start_)); }
  static SyncOutcome failed(std::string_view text) { return {SyncOutcome::Failed{std::string(text)}}; }

  std::optional<SyncOutcome> diverged(const std::string& upstream, const std::string& branch);
  SyncOutcome move_ref_only(const std::string& upstream, const std::string& branch);
  SyncOutcome check_out(const std::string& upstream, const std::string& branch);
  SyncOutcome after_rescue(const std::vector<std::string>& checkout, const std::vector<std::string>& colliding,
                           std::optional<SyncRescue> rescue, const std::string& branch);
  SyncOutcome other_worktree(const std::string& path) {
    applog::warn("project_sync", "checkout refused reason=other-worktree " + field_);
    return {SyncOutcome::OtherWorktree{path}};
  }

  const fs::path& project_;
  const SyncRequest& request_;
  const GitTiming& timing_;
  const std::string field_;  // "project=<P>"
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

SyncOutcome SyncRun::run() {
  if (!has_git_dir(project_)) return failed(kSyncNotARepository);
  if (!git_stdout(project_, {"remote", "get-url", "origin"})) {
    applog::info("project_sync", "origin=no result=no-origin " + field_);
    return {SyncOutcome::NoOrigin{}};
  }
  if (!sync_fetch(project_, {"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*"}, timing_)) {
    applog::warn("project_sync", "fetch failed or timed out " + field_);
    return failed(kSyncFetchFailed);
  }
  sync_fetch(project_, {"remote", "set-head", "origin", "--auto"}, timing_);  // origin's HEAD when it tells one

  const auto branch = default_branch(project_);
  if (!branch) {
    applog::warn("project_sync", "no default branch after fetch " + field_);
    return failed(kSyncNoDefaultBranch);
  }
  const std::string upstream = "origin/" + *branch;
  if (!git_stdout(project_, {"rev-parse", "--verify", upstream})) {
    applog::warn("project_sync", enginelog::escaped(upstream) + " missing after fetch " + field_);
    return failed(kSyncNoDefaultBranch);
  }
  if (auto refused = diverged(upstream, *branch)) return std::move(*refused);

  const auto current = git_stdout(project_, {"symbolic-ref", "--short", "-q", "HEAD"});
  const bool head_resolves = git_stdout(project_, {"rev-parse", "--verify", "HEAD"}).has_value();
  if (head_resolves && current && *current != *branch) return move_ref_only(upstream, *branch);
  return check_out(upstream, *branch);
}

// The Diverged outcome when a ref that moves carries commits not on origin
// that the user has not agreed to lose.
std::optional<SyncOutcome> SyncRun::diverged(const std::string& upstream, const std::string& branch) {
  std::vector<std::string> refs = {"refs/heads/" + branch};
  if (!git_stdout(project_, {"symbolic-ref", "-q", "HEAD"})) refs.emplace_back("HEAD");
  std::vector<DivergedRef> pairs;
  for (const std::string& ref : refs) {
    auto tip = git_stdout(project_, {"rev-parse", "--verify", ref});
    if (!tip) continue;
    if (git_ok(project_, {"merge-base", "--is-ancestor", *tip, upstream})) continue;
    pairs.emplace_back(ref, std::move(*tip));
  }
  const auto agreed = [this](const DivergedRef& pair) { return sync_listed(request_.discard_commits, pair.second); };
  if (pairs.empty() || (!request_.discard_commits.empty() && std::all_of(pairs.begin(), pairs.end(), agreed)))
    return std::nullopt;

  std::vector<std::string> tips;
  for (const auto& pair : pairs) tips.push_back(pair.second);
  const std::uint64_t ahead = ahead_count(project_, tips, upstream);
  applog::info("project_sync", "result=diverged ahead=" + std::to_string(ahead) +
                                   " refs=" + std::to_string(pairs.size()) +
                                   " detached=" + (diverged_includes_head(pairs) ? "true" : "false") + " " + field_ +
                                   dur());
  return SyncOutcome{SyncOutcome::Diverged{ahead, std::move(tips)}};
}

// Another branch is in use: its working tree stays as it is, only the
// default branch's ref moves.
SyncOutcome SyncRun::move_ref_only(const std::string& upstream, const std::string& branch) {
  if (git_ok(project_, {"branch", "-f", branch, upstream})) {
    applog::info("project_sync", "result=synced mode=ref-only " + field_ + dur());
    return {SyncOutcome::Synced{std::nullopt, branch}};
  }
  if (auto elsewhere = other_worktree_with_branch(project_, branch)) {
    applog::warn("project_sync", "branch update refused reason=other-worktree " + field_);
    return {SyncOutcome::OtherWorktree{std::move(*elsewhere)}};
  }
  applog::warn("project_sync", "branch update failed " + field_);
  return failed(kSyncUpdateFailed);
}

SyncOutcome SyncRun::check_out(const std::string& upstream, const std::string& branch) {
  if (auto elsewhere = other_worktree_with_branch(project_, branch)) return other_worktree(*elsewhere);
  // Ignored files in the way block the checkout as untracked ones do: nothing is overwritten.
  const std::vector<std::string> checkout = {"checkout", "--no-overwrite-ignore", "-B", branch, upstream};
  const auto first = git_output_c_locale(project_, checkout);
  if (!first) return failed(kSyncUpdateFailed);
  if (first->status.success()) {
    applog::info("project_sync", "result=synced rescued=0 " + field_ + dur());
    return {SyncOutcome::Synced{std::nullopt, branch}};
  }
  const std::string error = sync_checkout_error(*first);
  if (checkout_abort_unexplained(error)) {
    applog::warn("project_sync", "checkout abort parsed incompletely " + field_);
    return failed(kSyncUpdateFailed);
  }
  std::vector<std::string> colliding = collision_paths(error);
  if (abort_names_unknown_path(project_, colliding)) {
    applog::warn("project_sync", "checkout abort named a path not in the tree " + field_);
    return failed(kSyncUpdateFailed);
  }
  if (colliding.empty()) {
    if (auto elsewhere = other_worktree_with_branch(project_, branch)) return other_worktree(*elsewhere);
    applog::warn("project_sync", "checkout failed (not a collision) " + field_);
    return failed(kSyncUpdateFailed);
  }
  if (request_.overwrite_files.empty() || !collisions_all_allowed(colliding, request_.overwrite_files)) {
    applog::info("project_sync", "result=collision paths=" + std::to_string(colliding.size()) + " " + field_ + dur());
    return {SyncOutcome::Collision{std::nullopt, std::move(colliding)}};
  }
  auto rescue = rescue_colliding_files(project_, colliding, timing_.now());
  if (!rescue) {
    applog::warn("project_sync", "rescue failed moved=" + std::to_string(rescue.error().moved.size()) + " " +
                                     field_ + dur());
    return {SyncOutcome::RescueFailed{std::move(rescue.error())}};
  }
  return after_rescue(checkout, colliding, std::move(*rescue), branch);
}

// The one retry of the checkout once the colliding files are out of the way.
SyncOutcome SyncRun::after_rescue(const std::vector<std::string>& checkout, const std::vector<std::string>& colliding,
                                  std::optional<SyncRescue> rescue, const std::string& branch) {
  const std::string moved = std::to_string(rescue ? rescue->moved.size() : 0);
  const auto retry = git_output_c_locale(project_, checkout);
  if (retry && retry->status.success()) {
    applog::info("project_sync", "result=synced rescued=" + moved + " " + field_ + dur());
    return {SyncOutcome::Synced{std::move(rescue), branch}};
  }
  std::vector<std::string> again = sync_retry_paths(retry);
  if (again.empty() || retry_names_rescued_path(again, colliding)) {
    applog::warn("project_sync", "retry after rescue failed moved=" + moved + " " + field_ + dur());
    if (!rescue) return failed(kSyncUpdateFailed);
    return {SyncOutcome::RescueFailed{std::move(*rescue)}};
  }
  applog::info("project_sync", "result=collision paths=" + std::to_string(again.size()) + " rescued=" + moved + " " +
                                   field_ + dur());
  return {SyncOutcome::Collision{std::move(rescue), std::move(again)}};
}

}  // namespace

SyncOutcome sync_to_origin(const fs::path& project, const SyncRequest& request, const GitTiming& timing) {
  return SyncRun(project, request, timing).run();
}

std::vector<std::string> collision_paths(std::string_view checkout_error) {
  std::vector<std::string> paths;
  bool open = false;
  for (const std::string_view line : sync_lines(checkout_error)) {
    const auto entry = sync_entry(line);
    if (open && entry) {
      if (!entry->empty() && !sync_listed(paths, *entry)) paths.emplace_back(*entry);
      continue;
    }
    open = !entry && sync_is_header(line);
  }
  return paths;
}

bool checkout_abort_unexplained(std::string_view checkout_error) {
  bool open = false;
  for (const std::string_view line : sync_lines(checkout_error)) {
    if (sync_entry(line)) {
      if (!open) return true;
      continue;
    }
    if (sync_is_header(line)) {
      open = true;
      continue;
    }
    if (open && !sync_closes_list(line)) return true;
    open = false;
  }
  return false;
}

std::optional<std::string> other_worktree_with_branch(const fs::path& project, std::string_view branch) {
  const auto listing = git_stdout(project, {"worktree", "list", "--porcelain"});
  const auto top = git_stdout(project, {"rev-parse", "--show-toplevel"});
  if (!listing || !top) return std::nullopt;
  const auto own = sync_real_path(*top);
  if (!own) return std::nullopt;
  const std::string wanted = "branch refs/heads/" + std::string(branch);
  constexpr std::string_view kWorktree = "worktree ";
  std::optional<std::string> listed;  // the entry's path as git lists it
  bool elsewhere = false;             // its real path differs from this folder's
  for (const std::string_view line : sync_lines(*listing)) {
    if (line.starts_with(kWorktree)) {
      listed = std::string(line.substr(kWorktree.size()));
      const auto real = sync_real_path(*listed);
      if (!real) listed.reset();
      elsewhere = real && *real != *own;
      continue;
    }
    if (listed && elsewhere && line == wanted) return listed;
  }
  return std::nullopt;
}

std::uint64_t ahead_count(const fs::path& project, const std::vector<std::string>& tips, std::string_view upstream) {
  std::vector<std::string> args = {"rev-list", "--count"};
  args.insert(args.end(), tips.begin(), tips.end());
  args.emplace_back("--not");
  args.emplace_back(upstream);
  const auto out = git_stdout(project, args);
  if (!out) return 1;
  std::string_view digits = *out;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || count == 0) return 1;
  return count;
}

std::expected<std::optional<SyncRescue>, SyncRescue> rescue_colliding_files(const fs::path& project,
                                                                             const std::vector<std::string>& paths,
                                                                             std::chrono::system_clock::time_point now) {
  const std::string seconds = std::to_string(sync_unix_seconds(now));
  const auto git_dir = git_stdout(project, {"rev-parse", "--absolute-git-dir"});
  const fs::path rescues = (git_dir ? fs::path(*git_dir) : project / ".git") / kSyncRescueFolder;
  std::error_code ec;
  fs::create_directories(rescues, ec);  // a failure shows when the rescue folder cannot be made

  SyncRescue rescue;
  std::optional<fs::path> dir;
  for (int n = 0; n <= 63 && !dir; ++n) {
    const fs::path candidate = rescues / (n == 0 ? seconds : seconds + "-" + std::to_string(n));
    // Only a folder made here and now is used: an existing one is never added to.
    if (fs::create_directory(candidate, ec) && !ec) dir = candidate;
  }
  if (!dir) {
    rescue.dir = rescues.string();
    return std::unexpected(std::move(rescue));
  }
  rescue.dir = dir->string();

  std::vector<std::string> ordered = paths;
  std::sort(ordered.begin(), ordered.end());
  for (const std::string& rel : ordered) {
    const fs::path from = sync_below(project, rel);
    if (!sync_exists_no_follow(from)) continue;
    if (!is_safe_relpath(rel) || sync_below_link(project, rel)) return std::unexpected(std::move(rescue));
    const fs::path to = *dir / rel;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(std::move(rescue));
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(std::move(rescue));
    rescue.moved.push_back(rel);
  }

  // The reset unstages every path named, moved or not: what the index held
  // of them is kept first.
  std::vector<std::string> pathspecs;
  for (const std::string& rel : paths) pathspecs.push_back(":(literal)" + rel);
  const SyncStaged staged = sync_keep_staged(project, *dir, pathspecs);
  if (staged == SyncStaged::Failed) return std::unexpected(std::move(rescue));
  std::vector<std::string> reset = {"reset", "-q", "--"};
  reset.insert(reset.end(), pathspecs.begin(), pathspecs.end());
  if (!git_ok(project, reset)) return std::unexpected(std::move(rescue));
  if (rescue.moved.empty() && staged == SyncStaged::None) return std::optional<SyncRescue>{};
  return std::optional<SyncRescue>{std::move(rescue)};
}

}  // namespace agents::clone
