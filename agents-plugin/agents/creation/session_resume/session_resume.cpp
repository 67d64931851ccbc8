/*
 * Answers resume questions by handing each one to the transcript and recovery helpers with the
 * home and working directory it was given. The two transcript queries do not touch the plug-in
 * state; only adoption needs it.
 */
#include "agents-plugin/agents/creation/session_resume/session_resume.hpp"

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace gui {

bool TranscriptSessionResume::has_continuable_transcript(const std::filesystem::path& home,
                                                         const std::filesystem::path& cwd) {
  return hydrate::has_continuable_transcript(home, cwd.string());
}

bool TranscriptSessionResume::transcript_exists(const std::filesystem::path& home, std::string_view session_id,
                                                const std::filesystem::path& cwd) {
  return hydrate::transcript_path(home, cwd.string(), session_id).has_value();
}

std::optional<std::string> TranscriptSessionResume::adopt_session(const std::filesystem::path& home,
                                                                  std::string_view agent_id, std::int64_t created_at,
                                                                  const std::filesystem::path& cwd) {
  // The strong reference keeps the state alive until recovery returns, even if its other owners
  // let go meanwhile.
  const std::shared_ptr<agents_plugin::AppState> state = state_.lock();
  if (!state) return std::nullopt;
  Recovery found = recover_session_in(*state, agent_id, created_at, cwd, hydrate::projects_root(home));
  // The caller gets the same empty answer as for a state that has gone, with no reason given.
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace gui
