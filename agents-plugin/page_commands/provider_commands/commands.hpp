// The provider cards' commands on this computer, one provider at a time:
// provider_status, provider_install, provider_sign_out,
// provider_login_begin, provider_login_cancel and provider_login_submit. A
// sign-in started here is parked under the key "provider:<name>". Slow work
// (status, installs, sign-outs, sign-in starts) runs on the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "agents-plugin/page_commands/gui/dispatch.hpp"
#include "agents-plugin/providers/provider_setup/status.hpp"
#include "app/api/app.hpp"

namespace provider_setup {

// "provider:" and the provider's name.
std::string provider_key(Kind kind);

// Emits "agents:provider-setup" {provider, step:"install", state, error
// (only with one)}; a failed emit is logged "provider.emit_failed".
void emit_install(api::App& app, Kind kind, std::string_view state, std::optional<std::string_view> error);

}  // namespace provider_setup

namespace gui {

std::span<const CommandRow> provider_rows();

}  // namespace gui
