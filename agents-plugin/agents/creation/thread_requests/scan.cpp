/*
 * Works through a directory in two phases, each over a sorted listing and each ready to stop
 * before its next file. Ownership of a request is carried by its file name: whoever renames the
 * file to its hidden name goes on to unlink it or hand it to move_to_failed. The steps after the
 * claim report failure as a string, which travels unchanged up to one log line. What opening means
 * is left to the Opener, so the pass itself knows nothing of projects or sessions; AppOpener
 * supplies that part for the application.
 */
#include "agents-plugin/agents/creation/thread_requests/scan.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/thread_requests/claims.hpp"
#include "agents-plugin/agents/creation/thread_requests/listings.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace thread_requests {

namespace fs = std::filesystem;

namespace {

// Counted in characters by truncate_chars, so a two-byte letter such as é uses up one of the 60.
constexpr std::size_t kMaxLabelChars = 60;

// A listing's paths in path order.
std::vector<fs::path> in_order(RequestFiles listed) {
  // The listing is read to its end before the caller renames or moves anything, so the pass does
  // not change a directory it is still reading.
  std::vector<fs::path> out;
  while (auto path = listed.next()) out.push_back(std::move(*path));
  std::sort(out.begin(), out.end());
  return out;
}

void log_failed(std::string_view request, std::string_view reason) {
  applog::warn("thread_requests.failed",
               fmt::format("file={} err={}", enginelog::value(request), enginelog::escaped(reason)));
}

// Phase 1: one claimed file found by the listing.
void recover_claim(const fs::path& dir, const fs::path& path) {
  // A name without a claim's shape, or with a pid that does not parse (".b.json.claimed-x12"), is
  // left where it is without a log line.
  const auto claim = parse_claim_name(path.filename().native());
  if (!claim) return;
  const auto pid = parse_pid(claim->pid_text);
  if (!pid) return;
  const ProcessStamp now = start_stamp(*pid);
  bool stale = std::holds_alternative<Gone>(now);
  // A live pid alone does not prove that the claimer lives, since pids are reused. Equal stamps
  // mean the same process, which still owns the file; different stamps mean a newcomer has the
  // pid.
  if (const auto* alive = std::get_if<Alive>(&now); alive && claim->stamp) {
    if (alive->stamp == *claim->stamp) return;
    stale = true;
  }
  // Undecided cases end here, such as a live pid on a claim without a stamp. The file stays, so
  // the warning comes back on each later pass.
  if (!stale) {
    applog::warn("thread_requests.claim_unknown", "file=" + enginelog::value(claim->request));
    return;
  }
  // The request is not tried again: its claimer may already have added an agent or sent the
  // prompt, and a second opening would repeat that.
  log_failed(claim->request, "interrupted");
  move_to_failed(dir, path, claim->request);
}

// Phase 2: one claimed request, from its file to its agent.
std::expected<std::string, std::string> open_claimed(const fs::path& claimed, std::string_view request_name,
                                                     Opener& opener) {
  auto text = read_claimed(claimed);
  if (!text) return std::unexpected(std::move(text).error());
  auto request = parse_request(*text);
  if (!request) return std::unexpected(std::move(request).error());
  // Tested before the project, so a request lacking both reports the prompt. The trimmed text
  // serves this test alone; the opener gets the prompt as written.
  if (kit::trim_white_space(request->prompt).empty()) return std::unexpected(std::string("empty prompt"));
  if (!request->project_path && !request->project_remote) return std::unexpected(std::string("names no project"));
  return opener.open(request_name, *request);
}

// A claim never replaces what is at its name (a claimed file of an earlier
// run of this pid that could not be moved into failed/).
bool claim(const fs::path& from, const fs::path& to) {
  // The rename decides between processes: the first one takes the file away from `from`, and the
  // other's call fails because the source is gone.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL is what a file system without RENAME_NOREPLACE answers; other errors mean the claim is
  // lost. lstat is used because it also sees a dangling link at the target.
  if (errno != EINVAL) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// fs::canonical fails for a path that does not exist. Falling back to the path as given lets a
// project whose folder was deleted still be matched by name.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

void scan(const fs::path& dir, Opener& opener, std::stop_token stop) {
  for (const fs::path& path : in_order(regular_files(dir))) {
    if (stop.stop_requested()) return;
    recover_claim(dir, path);
  }
  for (const fs::path& path : in_order(json_files(dir))) {
    if (stop.stop_requested()) return;
    const std::string name = path.filename().native();
    // For example a.json becomes .a.json.claimed-<pid>-<stamp>, from which a later pass can tell
    // whether the claimer still runs.
    const fs::path claimed = dir / fmt::format(".{}{}{}", name, kClaimedMark, own_claim_suffix());
    if (!claim(path, claimed)) continue;
    auto opened = open_claimed(claimed, name, opener);
    if (opened) {
      applog::info("thread_requests.opened",
                   fmt::format("file={} agent={}", enginelog::value(name), enginelog::value(*opened)));
      ::unlink(claimed.c_str());
      continue;
    }
    // Logged before the move, so the reason is on record even if the file cannot be moved.
    log_failed(name, opened.error());
    move_to_failed(dir, claimed, name);
  }
}

std::expected<std::string, std::string> resolve_project(const std::vector<ProjectRef>& projects,
                                                        const ThreadRequest& request) {
  if (request.project_path) {
    const fs::path wanted = canonical_or_given(*request.project_path);
    for (const ProjectRef& project : projects) {
      // Both sides are made canonical, so a link to the folder matches the folder itself. Without
      // a match the request falls through to its remote.
      if (kit::same_path_as_written(canonical_or_given(project.folder).native(), wanted.native())) return project.id;
    }
  }
  if (!request.project_remote) return std::unexpected(std::string("no matching project"));
  const auto key = remote_key(*request.project_remote);
  if (!key) return std::unexpected(std::string("no matching project"));
  // `pos` carries the search on from the first hit, so the second call looks at the projects after
  // it; a hit there makes the remote ambiguous.
  std::size_t pos = 0;
  const auto first = next_project_with_origin(projects, pos, *key);
  if (!first) return std::unexpected(std::string("no matching project"));
  if (next_project_with_origin(projects, pos, *key)) return std::unexpected(std::string("ambiguous project remote"));
  return projects[*first].id;
}

std::expected<std::string, std::string> AppOpener::open(std::string_view, const ThreadRequest& request) {
  std::vector<ProjectRef> projects;
  {
    // The copy lets the lock go at the end of this block, before resolve_project touches the file
    // system.
    const auto ws = state_.store().workspace.lock();
    projects.reserve(ws->projects.size());
    for (const workspace::Project& p : ws->projects) projects.push_back(ProjectRef{p.id, p.path});
  }
  auto project_id = resolve_project(projects, request);
  if (!project_id) return std::unexpected(std::move(project_id).error());

  std::string label = truncate_chars(kit::trim_white_space(request.title), kMaxLabelChars);
  auto agent = agent_creation::agent_add_impl(app_, state_, *project_id,
                                              label.empty() ? std::nullopt : std::optional(std::move(label)),
                                              std::nullopt, std::nullopt, std::nullopt);
  if (!agent) return std::unexpected(std::move(agent).error());
  // Sent before the spawn, so listeners learn of the agent even when its session fails to start.
  if (const auto& events = state_.events()) (void)events->emit("agents:workspace-changed", std::nullopt);

  const auto sessions = state_.services.sessions;
  if (!sessions) return std::unexpected(std::string(gui::kNotBuilt));
  if (auto spawned = sessions->spawn_blocking(app_, state_, *project_id, agent->id); !spawned)
    return std::unexpected(std::move(spawned).error());

  if (const auto latches = state_.services.latches) {
    // In slices, so the application's end is not held for the whole wait.
    const auto until = std::chrono::steady_clock::now() + limits_.settle_wait;
    while (!stop_.stop_requested()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A wait of 450 ms is cut into slices of at most 200, 200 and 50 ms. Settling, running out
      // of time and a stop all lead on to the send.
      if (left <= std::chrono::milliseconds::zero()) break;
      if (latches->wait(agent->id, std::min(left, std::chrono::milliseconds(200))) != gui::SettleWait::timed_out) break;
    }
  }
  if (auto sent = state_.send_from_request(agent->id, request.prompt); !sent) return std::unexpected(std::move(sent).error());
  return agent->id;
}

void scan(api::App& app, agents_plugin::AppState& state, const fs::path& dir, std::stop_token stop,
          OpenLimits limits) {
  // The opener gets the same stop token as the pass, so one request ends both the settle wait and
  // the walk over the files.
  AppOpener opener(app, state, stop, limits);
  scan(dir, opener, stop);
}

}  // namespace thread_requests
