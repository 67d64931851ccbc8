// The application's Muse settings for the spawn's profile seeding: for an
// agent on this computer its settings.json and the local auto-review probe,
// for an agent on a host the host's settings file and probe through the
// host's box shell. Auto-review verdicts are kept in the state's cache.
//
// Every call blocks (a file lock's wait, a probe of up to 30 s here or 45 s
// on a host, a host script of up to 15 s per run); the admission calls them
// off the interface's thread.
#pragma once

#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"

namespace gui {

class AppMuseSettings final : public MuseSettings {
 public:
  // The agent's box from the stored records: local, a box with its shell, or
  // failed with the resolution's error text.
  MuseTarget target_for(agents_plugin::AppState& state, const AgentSnapshot& snapshot) override;
  std::expected<std::optional<std::string>, std::string> read_profile(const MuseTarget& target) override;
  bool auto_review(const MuseTarget& target) override;
  std::expected<void, std::string> write_profile(const MuseTarget& target, std::string_view profile) override;
};

}  // namespace gui
