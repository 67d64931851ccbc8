/*
 * Supplies the fallback hooks for a shell without settings or self-update: the setup and close
 * hooks return at once, while each command answers its call with an error straight away, so the
 * page is not left waiting. No state is kept, and the parsed arguments go unused.
 */
#include "app/settings_hooks.hpp"

namespace shell {

void SettingsHooks::load_settings(api::App&) {}
void SettingsHooks::start_updates(api::App&) {}
void SettingsHooks::main_close_requested(api::App&) {}

// kNotBuilt is a string_view, which does not turn into a std::string by itself, hence the explicit
// copy.
void SettingsHooks::workspace_load(api::App&, api::Invocation& call) { call.resolver.error(std::string(kNotBuilt)); }
void SettingsHooks::update_state(api::App&, api::Invocation& call) { call.resolver.error(std::string(kNotBuilt)); }
void SettingsHooks::update_check(api::App&, api::Invocation& call) { call.resolver.error(std::string(kNotBuilt)); }
void SettingsHooks::update_restart(api::App&, api::Invocation& call) { call.resolver.error(std::string(kNotBuilt)); }
void SettingsHooks::set_app_enabled(api::App&, api::Invocation& call, std::string, bool) {
  call.resolver.error(std::string(kNotBuilt));
}
void SettingsHooks::set_close_to_tray(api::App&, api::Invocation& call, bool) {
  call.resolver.error(std::string(kNotBuilt));
}
void SettingsHooks::set_last_active_app(api::App&, api::Invocation& call, std::string) {
  call.resolver.error(std::string(kNotBuilt));
}

}  // namespace shell
