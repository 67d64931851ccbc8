// The shell as the program starts it, over test pages: the end-to-end window
// tests run it under their own display. Options beyond the program's own:
//   --page=<path>      the main window loads vantory://localhost/<path>
//   --second-window    a second window "second" showing the index page
//   --sleeper          a plug-in starts `sleep 100` through the kit at setup
//   --gate-check=<fifo>  after setup, each line read from the FIFO <fifo> asks
//                      the spawn gate for `true` and starts it
// Its plug-in "e2e" logs "e2e.exit_hook" when the run loop ends,
// "e2e.sleeper pgid=<n>" once its child runs and, for each line <tag> of the
// FIFO, "e2e.gate_check tag=<tag> started=<true|false>".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/context/context.hpp"
#include "app/run.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace e2e {
const app_context::AssetTable& test_pages();
}

namespace {

// Answers each line of the FIFO with whether the gate let `true` start. The
// thread ends with the FIFO's last writer or with the process.
void gate_checks(const std::string& fifo) {
  FILE* in = std::fopen(fifo.c_str(), "re");  // waits for the test to hold the FIFO open
  if (in == nullptr) {
    spawn_gate::log_line("[vantory] ERROR e2e.gate_check err=cannot open " + fifo);
    return;
  }
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string tag = line;
    while (!tag.empty() && (tag.back() == '\n' || tag.back() == '\r')) tag.pop_back();
    auto command = spawn_gate::command("true");
    command.stdin_to(spawn_gate::Stdio::Null).stdout_to(spawn_gate::Stdio::Null).stderr_to(spawn_gate::Stdio::Null);
    auto started = spawn_gate::start(command);
    if (started) (void)spawn_gate::reap(started->pid);
    spawn_gate::log_line("[vantory] INFO e2e.gate_check tag=" + tag + " started=" + (started ? "true" : "false"));
  }
  std::fclose(in);
}

api::Plugin e2e_plugin(bool sleeper, std::optional<std::string> gate_fifo) {
  api::Plugin plugin;
  plugin.name = "e2e";
  plugin.on_run_event = [sleeper, gate_fifo](api::App&, api::RunEvent event) {
    if (event == api::RunEvent::Exit) spawn_gate::log_line("[vantory] INFO e2e.exit_hook");
    if (event == api::RunEvent::Ready && gate_fifo) std::thread(gate_checks, *gate_fifo).detach();
    if (event != api::RunEvent::Ready || !sleeper) return;
    // after setup, so that its lines reach the log file
    std::thread([] {
      auto command = spawn_gate::command("sleep");
      command.args({"100"});
      std::thread([] {
        for (int i = 0; i < 500; ++i) {
          if (auto groups = subprocess::in_flight_groups(); !groups.empty()) {
            spawn_gate::log_line("[vantory] INFO e2e.sleeper pgid=" + std::to_string(groups.front()));
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }).detach();
      (void)subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{.timeout = std::chrono::seconds(200)});
    }).detach();
  };
  plugin.invoke = [](api::Invocation&) { return false; };
  return plugin;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  shell::RunConfig config;
  bool sleeper = false;
  bool second = false;
  std::optional<std::string> gate_fifo;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--page=")) {
      config.platform.main_url = arg.substr(7);
    } else if (arg == "--second-window") {
      second = true;
    } else if (arg == "--sleeper") {
      sleeper = true;
    } else if (arg.starts_with("--gate-check=")) {
      gate_fifo = arg.substr(13);
    } else {
      config.args.push_back(arg);
    }
  }
  config.assets = &e2e::test_pages();
  config.extra_plugins.push_back(e2e_plugin(sleeper, gate_fifo));
  if (second) {
    config.configure = [](app_context::AppContext& context) {
      app_context::WindowConfig window = context.config.windows.front();
      window.label = "second";
      window.width = 600;
      window.height = 400;
      context.config.windows.push_back(window);
    };
  }
  return shell::run(config);
}
