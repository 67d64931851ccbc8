// The re-check of a provider's sign-in on an agent's host, given to the
// harness gate through a host probe: Codex or Muse asked on the host itself
// when the host's record does not say it is signed in, and a sign-in found
// there recorded on the host's record.
//
// The check runs on the launching thread: it blocks on ssh (one short
// script, within `budget`) and takes the store's write guard only for the
// host's update and save.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The login check of a `HostProbe` for the agent's host. False for a local
// agent (no host id), for Claude Code, and whenever the host's alias or its
// control socket cannot be had. Codex signed in: the host record gets
// `codexAuthed` and is saved ("host.codex_login.verified host_id=<id>"; a
// refused save logs the same as a warning with persisted=false and the
// error, and still answers true). Muse signed in: host::mark_muse_authed.
// `state` must outlive the check.
HostProbe::LoginCheck remote_login_recheck(agents_plugin::AppState& state, std::optional<std::string> host_id,
                                           std::chrono::milliseconds budget = std::chrono::seconds(60));

}  // namespace gui
