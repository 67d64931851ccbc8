// The provider cards' commands on this computer, one provider at a time:
// provider_status, provider_install, provider_sign_out,
// provider_login_begin, provider_login_cancel and provider_login_submit. A
// sign-in started here is parked under the key "provider:<name>". Slow work
// (status, installs, sign-outs, sign-in starts) runs on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"
#include "agents-plugin/providers/claude/claude_login/start.hpp"
#include "agents-plugin/providers/muse/muse_login/login.hpp"
#include "agents-plugin/providers/harnesses/provider_setup/status.hpp"
#include "app/api/app.hpp"
#include "kit/spawn_gate.hpp"

namespace provider_setup {

// "provider:" and the provider's name.
std::string provider_key(Kind kind);

// Emits "agents:provider-setup" {provider, step:"install", state, error
// (only with one)}; a failed emit is logged "provider.emit_failed".
void emit_install(api::App& app, Kind kind, std::string_view state, std::optional<std::string_view> error);

// Codex's sign-in on this computer (its own home) under "provider:codex":
// the sign-in address, or the flow's error text.
std::expected<std::string, std::string> begin_codex_in(api::App& app, agents_plugin::AppState& state,
                                                       const muse_login::LogSink& sink);

// `command` started and parked under "provider:muse" in `map`, waiting 20 s
// for the address; `sink` gets "[vantory] INFO provider.login_begin
// provider=muse generation=<n>". Errors: those of the start.
std::expected<claude_login::StartedLogin, std::string> begin_muse_in(claude_login::SessionMap& map,
                                                                     spawn_gate::Command command,
                                                                     const muse_login::LogSink& sink);

}  // namespace provider_setup

namespace gui {

std::span<const CommandRow> provider_rows();

}  // namespace gui
