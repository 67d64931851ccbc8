#include "app/shell_hooks.hpp"

#include <boost/asio/post.hpp>

#include "app/app_update/installer.hpp"
#include "app/app_update/manager.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/run.hpp"
#include "app/shell_state/settings_commands.hpp"
#include "kit/dirs.hpp"
#include "kit/spawn_gate.hpp"
#include "names/names.hpp"
#include "runtime/blocking.hpp"

namespace app_update {
namespace {

kit::DirResult<std::filesystem::path> data_dir() { return kit::data_dir_path(kit::AppHandle{}); }

// Runs a settings body on the blocking pool and answers the call from there.
void on_pool(api::App& app, api::Invocation& call,
             std::function<shell_state::Answer(const kit::DirResult<std::filesystem::path>&, shell_state::ShellState&)>
                 body) {
  std::shared_ptr<shell_state::ShellState> state = app.state<shell_state::ShellState>();
  if (!state) {
    call.resolver.error("state not managed for field `state` on command `" + call.command + "`");
    return;
  }
  (void)runtime::post_blocking([state, body = std::move(body), resolver = std::move(call.resolver)]() mutable {
    shell_state::Answer answer;
    try {
      answer = body(data_dir(), *state);
    } catch (const std::exception& e) {
      spawn_gate::log_line(std::string("[vantory] ERROR shell.workspace-save-failed err=") + e.what());
      answer = std::unexpected(std::string(shell_state::kSaveFailed));
    }
    if (answer) {
      resolver.null();
    } else {
      resolver.error(answer.error());
    }
  });
}

std::shared_ptr<UpdateManager> manager_of(api::App& app, api::Invocation& call) {
  auto manager = app.state<UpdateManager>();
  if (!manager) call.resolver.error("state not managed for field `manager` on command `" + call.command + "`");
  return manager;
}

}  // namespace

void ShellHooks::load_settings(api::App& app) {
  auto dir = data_dir();
  shell_state::ShellWorkspace doc =
      dir ? shell_state::startup_load(*dir, "") : shell_state::startup_load(std::nullopt, dir.error().describe());
  app.manage(std::make_shared<shell_state::ShellState>(std::move(doc)));
}

void ShellHooks::start_updates(api::App& app) {
  std::shared_ptr<UpdaterComponent> component = app.state<UpdaterComponent>();
  if (!component) component = std::make_shared<UpdaterComponent>();
  auto settings = app_context::updater_settings(app.context().config);
  const bool enabled = settings && !settings->endpoints.empty();
  auto manager = std::make_shared<UpdateManager>(app, component, shell::version_text(app.context().package.version),
                                                 enabled);
  if (!enabled) spawn_gate::log_line("[vantory] INFO update.disabled reason=no-endpoints-configured");
  app.manage(manager);
  manager->spawn_update_loop();
}

void ShellHooks::main_close_requested(api::App& app) {
  if (auto state = app.state<shell_state::ShellState>()) state->touch();
}

void ShellHooks::workspace_load(api::App& app, api::Invocation& call) {
  auto state = app.state<shell_state::ShellState>();
  if (!state) {
    call.resolver.error("state not managed for field `state` on command `shell_workspace_load`");
    return;
  }
  call.resolver.json(shell_state::compact_json(state->snapshot()));
}

void ShellHooks::update_state(api::App& app, api::Invocation& call) {
  if (auto manager = manager_of(app, call)) call.resolver.json(status_json(manager->status_snapshot()));
}

void ShellHooks::update_check(api::App& app, api::Invocation& call) {
  if (auto manager = manager_of(app, call)) call.resolver.json(status_json(manager->check_now()));
}

void ShellHooks::update_restart(api::App& app, api::Invocation& call) {
  if (auto manager = manager_of(app, call)) manager->restart(std::move(call.resolver));
}

void ShellHooks::set_app_enabled(api::App& app, api::Invocation& call, std::string app_id, bool enabled) {
  on_pool(app, call, [app_id = std::move(app_id), enabled](const auto& dir, shell_state::ShellState& state) {
    return shell_state::set_app_enabled(dir, state, app_id, enabled);
  });
}

void ShellHooks::set_close_to_tray(api::App& app, api::Invocation& call, bool enabled) {
  on_pool(app, call, [caller = call.webview_label, enabled](const auto& dir, shell_state::ShellState& state) {
    return shell_state::set_close_to_tray(dir, state, caller, enabled);
  });
}

void ShellHooks::set_last_active_app(api::App& app, api::Invocation& call, std::string app_id) {
  on_pool(app, call, [app_id = std::move(app_id)](const auto& dir, shell_state::ShellState& state) {
    return shell_state::set_last_active_app(dir, state, app_id);
  });
}

api::Plugin updater_plugin(std::shared_ptr<UpdaterComponent> component) {
  api::Plugin plugin;
  plugin.name = "updater";
  plugin.setup = [component](api::App& app) -> api::Result<> {
    app.manage(component);
    return {};
  };
  return plugin;
}

std::shared_ptr<UpdaterComponent> system_component(const std::vector<std::string>& args) {
  auto component = std::make_shared<UpdaterComponent>();
  const std::filesystem::path exe = running_executable();
  if (!exe.empty()) {
    remove_old_trees(exe.parent_path());
    component->installer = std::make_shared<SystemInstaller>(exe.parent_path(), exe.filename().string(), args);
  }
  return component;
}

void configure(shell::RunConfig& config, bool test_build) {
  std::shared_ptr<UpdaterComponent> component = system_component(config.args);
  config.settings = std::make_shared<ShellHooks>();
  config.updater = [component] { return std::optional<api::Plugin>(updater_plugin(component)); };
  if (!test_build) return;

  if (auto ca = vantory_names::env::var("TEST_UPDATE_CA")) component->extra_ca = *ca;
  if (auto tick = vantory_names::env::var("TEST_UPDATE_TICK_MS")) {
    const auto ms = std::chrono::milliseconds(std::stoll(*tick));
    component->timings.tick = ms;
    component->timings.first_check = ms;
  }
  auto endpoint = vantory_names::env::var("TEST_UPDATE_ENDPOINT");
  auto pubkey = vantory_names::env::var("TEST_UPDATE_PUBKEY");
  auto version = vantory_names::env::var("TEST_VERSION");
  if (!endpoint && !version) return;
  auto earlier = config.configure;
  config.configure = [earlier, endpoint, pubkey, version](app_context::AppContext& context) {
    if (earlier) earlier(context);
    if (version) {
      if (auto parsed = app_context::parse_semver(*version)) {
        context.package.version = *parsed;
        context.config.version = *version;
      }
    }
    if (endpoint) {
      std::string updater = "{\"endpoints\":[\"" + *endpoint + "\"],\"pubkey\":\"" + pubkey.value_or("") +
                            "\",\"requireSignedVersion\":true}";
      context.config.plugins["updater"] = updater;
    }
  };
}

}  // namespace app_update
