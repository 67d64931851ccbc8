/*
 * Assembles the callbacks and plug-ins that the platform runs the application with, and offers a
 * helper that runs work on a thread with a chosen stack size. The callbacks share two objects: a
 * slot that the menu and setup steps fill with the application handle and the command handler
 * reads, and the settings hooks.
 */
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "app/agents_stand_in.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/menu.hpp"
#include "app/platform/modules/modules.hpp"
#include "app/run.hpp"

namespace shell {
namespace {

// The application handle, once the platform has one: the shell's command
// handler is given only the call.
class AppSlot {
 public:
  // The release store pairs with the acquire load below, so a thread that sees the pointer also
  // sees what was written before it was stored. Until then the load gives null.
  void set(api::App* app) { app_.store(app, std::memory_order_release); }
  api::App* get() const { return app_.load(std::memory_order_acquire); }

 private:
  std::atomic<api::App*> app_{nullptr};
};

}  // namespace

// ---- the builder ---------------------------------------------------------------

api::Builder make_builder(const RunConfig& config) {
  // Owned jointly by the callbacks that capture it, so it outlives this function.
  auto slot = std::make_shared<AppSlot>();
  std::shared_ptr<SettingsHooks> hooks = config.settings ? config.settings : std::make_shared<SettingsHooks>();

  SetupOptions setup;
  setup.agents = config.agents ? config.agents : std::function<api::Plugin()>(default_agents_plugin);
  setup.settings = hooks;
  setup.install_native_hooks = config.install_native_hooks;
  setup.fail_safe_delay = config.fail_safe_delay;

  api::Builder builder;
  builder.menu = [slot](api::App& app) -> api::Result<api::Menu> {
    slot->set(&app);
    return app_menu(app.context().config.product_name);
  };
  builder.on_menu_event = [](api::App& app, std::string_view id) { close_window_from_menu(app, id); };
  builder.on_window_event = [hooks](api::App& app, api::Window& window, api::WindowEvent event) {
    main_close_listener(app, window, event, *hooks);
  };
  builder.plugins.push_back(platform::modules::opener());
  builder.plugins.push_back(platform::modules::dialog());
  builder.plugins.push_back(platform::modules::clipboard_manager());
  if (config.updater) {
    // Two absences are accepted: no updater factory, and a factory that yields no plug-in.
    if (auto updater = config.updater()) builder.plugins.push_back(std::move(*updater));
  }
  for (const api::Plugin& plugin : config.extra_plugins) builder.plugins.push_back(plugin);
  builder.setup = [slot, setup = std::move(setup)](api::App& app) {
    slot->set(&app);
    (void)shell_setup(app, setup);
  };
  builder.invoke = [slot, hooks](api::Invocation& call) {
    api::App* app = slot->get();
    if (app == nullptr) {
      // a call before the platform handed over the application: none of ours can run yet
      if (!call.module.empty() || !is_shell_command(call.command)) return false;
      // Only a shell command with no module gets this error and counts as handled; for other calls
      // the handler returns false.
      call.resolver.error(call.command + ": the shell is not set up yet");
      return true;
    }
    return shell_invoke_handler(*app, *hooks, call);
  };
  return builder;
}

// ---- the context thread --------------------------------------------------------

std::expected<void, std::string> run_on_own_stack(const std::function<void()>& work, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return std::unexpected(std::string(std::strerror(err)));
  if (int err = ::pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
    ::pthread_attr_destroy(&attr);
    return std::unexpected(std::string(std::strerror(err)));
  }
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets the address of the caller's work, which stays valid because this function
  // joins the thread before it returns. Pthread calls return their error number instead of setting
  // errno.
  const int err = ::pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace shell
