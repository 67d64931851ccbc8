// A take-over kill for tests: records each call (session and machine) and
// answers as told, or does the application's kill when no answer is set.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"

namespace gui_testing {

struct KillCall {
  std::string session;
  std::string machine;  // "local", the ssh alias, or "wsl:<distro>"
  std::string agent;
  bool operator==(const KillCall&) const = default;
};

inline std::string machine_of(const transport::Transport& box) {
  if (const auto* ssh = std::get_if<transport::Transport::Ssh>(&box.where)) return ssh->alias;
  if (const auto* wsl = std::get_if<transport::Transport::Wsl>(&box.where)) return "wsl:" + wsl->distro;
  return "local";
}

class RecordingTakeoverKill final : public gui::TakeoverKill {
 public:
  std::optional<gui::SessionKillOutcome> answer;  // none: the application's kill runs

  gui::SessionKillOutcome kill_taken_over_session(const transport::Transport& box, std::string_view session,
                                                  std::string_view agent_id) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(KillCall{std::string(session), machine_of(box), std::string(agent_id)});
    }
    if (answer) return *answer;
    return gui::AppTakeoverKill{}.kill_taken_over_session(box, session, agent_id);
  }
  std::vector<KillCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<KillCall> calls_;
};

}  // namespace gui_testing
