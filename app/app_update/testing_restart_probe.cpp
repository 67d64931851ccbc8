// A program for the restart test: it answers shell_app_info with the
// version written in the file `version` beside it, appending the answer to
// the report file; at 0.10.0 it also checks the feed, installs what it
// offers over its own directory through the system installer and restarts.
//   update_restart_probe <report> <endpoint> <pubkey> <ca>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/app_update/installer.hpp"
#include "app/app_update/manager.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/shell_hooks.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::vector<std::string> args(argv, argv + argc);
  const std::filesystem::path exe = app_update::running_executable();
  std::ifstream version_file(exe.parent_path() / "version");
  std::string version;
  std::getline(version_file, version);

  app_context::AppContext context;
  context.config = app_context::main_config();
  context.package.version = *app_context::parse_semver(version);
  context.config.plugins["updater"] =
      "{\"endpoints\":[\"" + args[2] + "\"],\"pubkey\":\"" + args[3] + "\",\"requireSignedVersion\":true}";
  int status = 0;
  {
    testing_support::RecordingApp app(context);
    app_update::ShellHooks hooks;
    auto info = testing_support::make_call("shell_app_info");
    shell::shell_invoke_handler(app, hooks, info.invocation);
    std::ofstream(args[1], std::ios::app) << info.box->wait()->text << "\n";
    if (version != "0.10.0") return 0;

    auto component = std::make_shared<app_update::UpdaterComponent>();
    component->extra_ca = args[4];
    component->installer =
        std::make_shared<app_update::SystemInstaller>(exe.parent_path(), exe.filename().string(), args);
    auto manager = std::make_shared<app_update::UpdateManager>(app, component, version, true);
    app.manage(manager);
    manager->check_now();
    const bool ready = testing_support::eventually(
        [&] { return manager->status_snapshot().is<app_update::status::Ready>(); }, std::chrono::seconds(30));
    if (!ready) {
      std::ofstream(args[1], std::ios::app) << app_update::status_json(manager->status_snapshot()) << "\n";
      return 3;
    }
    auto restart = testing_support::make_call("shell_update_restart");
    manager->restart(std::move(restart.invocation.resolver));
    if (!testing_support::eventually([&] { return app.exit_code().has_value(); }, std::chrono::seconds(30))) {
      std::ofstream(args[1], std::ios::app) << app_update::status_json(manager->status_snapshot()) << "\n";
      return 4;
    }
    status = *app.exit_code();
  }
  app_update::exec_pending_restart();
  return status == 0 ? 5 : status;
}
