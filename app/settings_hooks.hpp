// What the shell's setup and commands ask of the shell settings and the
// self-update, which are not part of this build yet: one interface whose
// default does nothing at setup and answers each command "notBuilt". The
// settings store and the update manager replace it when they come.
#pragma once

#include <string>
#include <string_view>

#include "app/api/app.hpp"

namespace shell {

// The answer of a command whose body is not part of this build.
inline constexpr std::string_view kNotBuilt = "notBuilt";

class SettingsHooks {
 public:
  virtual ~SettingsHooks() = default;

  // Setup step 7 (main thread): load the shell settings and register the shell state.
  virtual void load_settings(api::App& app);
  // Setup step 8 (main thread): the update manager and its loop.
  virtual void start_updates(api::App& app);
  // A close request of window "main" (main thread): take the shell state's
  // lock and release it; never refuses the close.
  virtual void main_close_requested(api::App& app);

  // The commands, on the page-call thread, with their arguments read and
  // checked; each answers its call (now or from the runtime).
  virtual void workspace_load(api::App& app, api::Invocation& call);
  virtual void update_state(api::App& app, api::Invocation& call);
  virtual void update_check(api::App& app, api::Invocation& call);
  virtual void update_restart(api::App& app, api::Invocation& call);
  virtual void set_app_enabled(api::App& app, api::Invocation& call, std::string app_id, bool enabled);
  virtual void set_close_to_tray(api::App& app, api::Invocation& call, bool enabled);
  virtual void set_last_active_app(api::App& app, api::Invocation& call, std::string app_id);
};

}  // namespace shell
