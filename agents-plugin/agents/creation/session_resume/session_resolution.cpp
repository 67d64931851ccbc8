/*
 * Decides which session an agent continues by picking, from its transcripts, the first that no
 * other agent records and that is not older than the agent. Local recovery reads the transcripts
 * from a folder, while a remote launch gets them from the lister and lets a recorded session win
 * where it can. Both collect the claimed ids under the workspace mutex first and release it before
 * the slow listing. The pick depends on that set being sorted.
 */
#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace gui {
namespace {

// Passes on only the reasons named here, so a text such as "scriptExit7" becomes "listingFailed".
// The caller logs the original text before mapping it.
std::string sr_remote_reason(std::string_view reason) {
  if (reason == "malformed" || reason == "sshFailed" || reason == "hostUnreachable") return std::string(reason);
  return "listingFailed";
}

}  // namespace

std::optional<std::string> pick_unclaimed_transcript(const ClaimedSet& claimed,
                                                     const std::vector<TranscriptCandidate>& entries,
                                                     std::int64_t threshold) {
  for (const TranscriptCandidate& entry : entries) {
    // The test for negative times stands on its own because a negative threshold would otherwise
    // let them through. A time equal to the threshold qualifies.
    if (entry.mtime_sec < 0 || entry.mtime_sec < threshold) continue;
    if (std::binary_search(claimed.begin(), claimed.end(), entry.session_id)) continue;
    return entry.session_id;
  }
  return std::nullopt;
}

ClaimedSet collect_claimed_session_ids(const std::vector<workspace::Project>& projects, std::string_view agent_id) {
  ClaimedSet claimed;
  for (const workspace::Project& p : projects)
    for (const workspace::Agent& a : p.agents)
      if (a.id != agent_id && a.claude_session_id) claimed.push_back(*a.claude_session_id);
  // Sorting has to come first: `unique` removes only neighbouring duplicates, and the pick
  // searches the set by halves. zeta, alpha, zeta becomes alpha, zeta.
  std::stable_sort(claimed.begin(), claimed.end());
  claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());
  return claimed;
}

std::optional<ClaimedSet> claimed_session_ids(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  return collect_claimed_session_ids(ws->projects, agent_id);
}

Recovery recover_session_in(agents_plugin::AppState& state, std::string_view agent_id, std::int64_t created_at,
                            const std::filesystem::path& cwd, const std::filesystem::path& transcript_root) {
  const std::optional<ClaimedSet> claimed = claimed_session_ids(state, agent_id);
  if (!claimed) return std::unexpected(std::string(kRosterUnreadable));
  std::vector<TranscriptCandidate> entries;
  for (hydrate::TranscriptEntry& e : hydrate::transcripts_for_cwd_in_root(transcript_root, cwd.string()))
    entries.push_back(TranscriptCandidate{std::move(e.session_id), e.mtime_sec});
  return pick_unclaimed_transcript(*claimed, entries, created_at);
}

Recovery recover_local_session(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                               const std::filesystem::path& transcript_root) {
  auto cwd = spawn_cwd_for(snapshot.agent, snapshot.project_path);
  // A success that holds no session, not an error: the caller can tell it from a roster that could
  // not be read.
  if (!cwd) return std::optional<std::string>();
  return recover_session_in(state, snapshot.agent.id, snapshot.agent.created_at, *cwd, transcript_root);
}

LaunchResolution resolve_session_for_launch(agents_plugin::AppState& state, const AgentSnapshot& snapshot,
                                            std::string_view ssh_target, std::string_view host_cwd,
                                            TranscriptLister& lister) {
  const std::optional<std::string> recorded = snapshot.agent.claude_session_id;
  const std::string agent = enginelog::value(snapshot.agent.id);
  // Taken before the listing but tested only further down, so a recorded session can be resumed
  // even when the claims are not available.
  const std::optional<ClaimedSet> claimed = claimed_session_ids(state, snapshot.agent.id);
  const TranscriptListing listing =
      lister.list_transcripts(ssh_target, {{snapshot.agent.id, std::string(host_cwd)}});
  if (!listing) {
    applog::warn("gui.remote_transcripts_unavailable",
                 fmt::format("agent={} reason={}", agent, enginelog::value(listing.error())));
    // A failed listing does not show that the recorded session is gone, so it is kept. With
    // nothing recorded a fresh session would be a guess, as a usable transcript may exist, so the
    // reason is returned instead.
    if (recorded) return ResumeSession{*recorded};
    return Unresolvable{sr_remote_reason(listing.error())};
  }
  std::vector<TranscriptCandidate> entries;
  if (const auto it = listing->find(snapshot.agent.id); it != listing->end())
    for (const RemoteTranscript& t : it->second) entries.push_back(TranscriptCandidate{t.session_id, t.mtime_sec});
  if (recorded) {
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const TranscriptCandidate& e) { return e.session_id == *recorded; });
    // The recorded session is taken wherever it stands in the list, with no check of its age or of
    // other agents' claims.
    if (listed) return ResumeSession{*recorded};
  }
  if (!claimed) return Unresolvable{std::string(kRosterUnreadable)};
  LaunchResolution outcome = FreshSession{};
  // Reached with no recorded session or with one the host no longer lists. An agent missing from
  // the answer has no entries and so ends up fresh.
  if (auto chosen = pick_unclaimed_transcript(*claimed, entries, snapshot.agent.created_at)) {
    applog::info("gui.session_recovered", fmt::format("agent={} source=remote-transcript", agent));
    outcome = ResumeSession{std::move(*chosen)};
  } else {
    applog::info("gui.session_fresh", fmt::format("agent={}", agent));
  }
  // Logged after the outcome's own line, and for both outcomes, whenever a recorded session had to
  // be given up.
  if (recorded)
    applog::warn("gui.resume_unresolvable", fmt::format("agent={} remote=true action=rescan", agent));
  return outcome;
}

}  // namespace gui
