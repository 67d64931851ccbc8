// Whether Codex or Muse is signed in on the machine a transport reaches: one
// short shell script each, answering with a marker line.
#pragma once

#include <chrono>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace host {

inline constexpr std::string_view kCodexAuthedMarker = "VANTORY_PROBE_CODEX_AUTHED";
inline constexpr std::string_view kMuseAuthedMarker = "VANTORY_PROBE_MUSE_AUTHED";

// The probe scripts. Codex counts as signed in when a line of `codex login
// status` begins with "Logged in" (an account) or "API key configured" (a
// key, as codex 0.169.0 reports it); Muse when its auth file is a non-empty
// file.
std::string_view codex_authed_script();
std::string_view muse_authed_script();

// True when a line of `output`, trimmed, is `marker` followed by "=1".
bool marker_set(std::string_view output, std::string_view marker);

// The probes: any failure to run (unreachable, not an SSH transport, past
// `budget`) answers false.
bool probe_codex_authed(const transport::Transport& transport,
                        std::chrono::milliseconds budget = std::chrono::seconds(60));
bool probe_muse_authed(const transport::Transport& transport,
                       std::chrono::milliseconds budget = std::chrono::seconds(60));

}  // namespace host
