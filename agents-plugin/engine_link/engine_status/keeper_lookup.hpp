// What the keeper note of the engine status asks the keeper side when no
// start note is stored: the keeper mode of this process, the family part of
// the slot labels, and whether launchd knows a job (launchctl print).
//
// Contract: launchd_knows blocks for one launchctl run (its runner's
// deadline). The borrowed launchctl must outlive the lookup; safe from any
// thread when that launchctl is.
#pragma once

#include <memory>
#include <string>

#include "agents-plugin/engine_link/engine_status/notes.hpp"
#include "agents-plugin/engine_link/keeper/launchd.hpp"

namespace engine_status {

class SystemKeeperLookup final : public KeeperLookup {
 public:
  // With /bin/launchctl.
  SystemKeeperLookup();
  // With a launchctl of the caller's (borrowed).
  explicit SystemKeeperLookup(keeper::launchd::Launchctl& launchctl);

  bool tmux_mode() override;
  // The family part of this build's slot labels: "channels", or "dev-" and
  // the port base, as the launchd keeper names its jobs.
  std::string family() override;
  // launchctl print gui/<uid>/<label> exited 0.
  bool launchd_knows(const std::string& label) override;

 private:
  std::unique_ptr<keeper::launchd::Launchctl> own_;  // the system launchctl, when none was given
  keeper::launchd::Launchctl& launchctl_;             // own_ or the caller's
};

}  // namespace engine_status
