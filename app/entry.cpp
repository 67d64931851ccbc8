#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/agents_stand_in.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/log_file.hpp"
#include "app/menu.hpp"
#include "app/platform/modules/modules.hpp"
#include "app/run.hpp"
#include "kit/io_error.hpp"
#include "kit/spawn_gate.hpp"
#include "names/names.hpp"

namespace shell {
namespace {

// The application handle, once the platform has one: the shell's command
// handler is given only the call.
class AppSlot {
 public:
  void set(api::App* app) { app_.store(app, std::memory_order_release); }
  api::App* get() const { return app_.load(std::memory_order_acquire); }

 private:
  std::atomic<api::App*> app_{nullptr};
};

ContextResult<> uninstall_log(const std::filesystem::path& appdata) {
  const std::filesystem::path dir = appdata / "com.vantory" / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ContextError{"create logs dir", {kit::describe(kit::from_errno(ec.value()))}});
  return open_log_file(dir / "vantory.log");
}

}  // namespace

// ---- the uninstall mode --------------------------------------------------------

std::optional<UninstallMode> uninstall_mode_from_args(std::span<const std::string> args) {
  const uninstall::CleanupArgs parsed = uninstall::parse_cleanup_args(args);
  if (!parsed.cleanup) return std::nullopt;
  return UninstallMode{parsed.remove_distro};
}

UninstallEnv system_uninstall_env() {
  UninstallEnv env;
  std::lock_guard lock(vantory_names::env::environment_lock());
  if (const char* appdata = std::getenv("APPDATA")) env.appdata = std::filesystem::path(appdata);
  return env;
}

int run_uninstall_mode(UninstallMode mode, const UninstallEnv& env) {
  std::optional<std::filesystem::path> data_root;
  if (env.appdata) {
    data_root = *env.appdata / "com.vantory";
    if (auto opened = uninstall_log(*env.appdata); !opened) {
      spawn_gate::log_line("[vantory] WARN file logging disabled: " + opened.error().render());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  spawn_gate::log_line(fmt::format("[vantory] INFO uninstall.cleanup_start remove_distro={}", mode.remove_distro));
  std::unique_ptr<uninstall::CleanupOps> ops;
  if (env.cleanup) {
    ops = env.cleanup(data_root);
  } else {
    ops = std::make_unique<uninstall::SystemCleanup>(uninstall::SystemCleanup::here(data_root));
  }
  const uninstall::CleanupReport report = uninstall::run_cleanup(*ops, env.platform, mode.remove_distro);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  spawn_gate::log_line(report.line(static_cast<std::uint64_t>(elapsed.count())));
  return report.failed() ? 1 : 0;
}

// ---- the builder ---------------------------------------------------------------

api::Builder make_builder(const RunConfig& config) {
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
  const int err = ::pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace shell
