// The plug-in's answer to which Claude Code session a terminal launch
// resumes: the transcripts under the user's home on this computer, and the
// unclaimed session of the agent's working directory to adopt. Every call
// reads directories and blocks.
#pragma once

#include <memory>

#include "agents-plugin/agents/state/launch_services/services.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

class TranscriptSessionResume final : public launch_prep::SessionResume {
 public:
  // The state is held weakly: it owns this object through its life cycle.
  explicit TranscriptSessionResume(std::weak_ptr<agents_plugin::AppState> state) : state_(std::move(state)) {}

  bool has_continuable_transcript(const std::filesystem::path& home, const std::filesystem::path& cwd) override;
  bool transcript_exists(const std::filesystem::path& home, std::string_view session_id,
                         const std::filesystem::path& cwd) override;
  // An unclaimed transcript of `cwd` written since `created_at` (seconds);
  // none when the state has gone or the roster cannot be read.
  std::optional<std::string> adopt_session(const std::filesystem::path& home, std::string_view agent_id,
                                           std::int64_t created_at, const std::filesystem::path& cwd) override;

 private:
  std::weak_ptr<agents_plugin::AppState> state_;
};

}  // namespace gui
