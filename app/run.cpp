#include "app/run.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/context/context.hpp"
#include "app/context/web_assets.hpp"
#include "kit/login_path.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "kit/window_mode.hpp"
#include "names/names.hpp"

namespace shell {
namespace {

// The context, for the life of the process: detached threads (the fail-safe,
// the PATH retry, the plug-in's) may still read it while the process ends.
const app_context::AppContext* process_context = nullptr;

bool has_display() {
  std::lock_guard lock(vantory_names::env::environment_lock());
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int fatal(std::string_view what) {
  spawn_gate::log_line("[vantory] ERROR fatal: " + std::string(what));
  return kFatalStatus;
}

}  // namespace

int run(const RunConfig& config) {
  platform::Options options = config.platform;
  if (!options.startup) options.startup = std::make_shared<api::StartupSteps>(api::StartupSteps::process_start());
  options.startup->mark("main");
  for (const std::string& arg : config.args) {
    if (!kit::valid_utf8(arg)) return fatal("a command-line argument is not valid UTF-8");
  }
  if (config.uninstall) {
    if (const auto status = config.uninstall(config.args)) return *status;
  }

  // The setup's login shell (its PATH step) runs while GTK and WebKit start;
  // without a display the run ends before the setup.
  if (has_display()) path_env::reconcile_ahead();

  api::Builder builder = make_builder(config);
  window_mode::effective();

  const app_context::AssetTable& assets = config.assets ? *config.assets : app_context::web_assets();
  std::expected<std::unique_ptr<app_context::AppContext>, std::string> built =
      std::unexpected(std::string("the context thread did not run"));
  const auto ran = run_on_own_stack([&] { built = app_context::main_window_context(assets); });
  if (!ran) return fatal("cannot create a thread with an 8 MiB stack: " + ran.error());
  if (!built) {
    spawn_gate::log_line("[vantory] ERROR the generated context failed during creation: " + built.error());
    return kFatalStatus;
  }
  if (config.configure) config.configure(**built);
  process_context = built->release();
  options.startup->mark("context");
  return platform::run(std::move(builder), *process_context, options);
}

}  // namespace shell
