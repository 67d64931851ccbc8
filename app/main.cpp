// The program `vantory`: the desktop application.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agents-plugin/startup/native_hooks/hooks.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "app/app_update/installer.hpp"
#include "app/platform/shell.hpp"
#include "app/run.hpp"
#include "app/shell_hooks.hpp"
#include "app/uninstall_mode.hpp"
#include "names/names.hpp"

int main(int argc, char** argv) {
  // a closed standard descriptor would be taken by the next file opened
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  // a write to a pipe whose reader is gone fails instead of ending the process
  ::signal(SIGPIPE, SIG_IGN);

  shell::RunConfig config;
  config.args.assign(argv, argv + argc);
  config.uninstall = shell::uninstall_if_asked;
  config.agents = [] { return agents_plugin::init(); };
  // the restart gate, on the shell's quit hooks
  config.install_native_hooks = native_hooks::install_native_hooks;
  // the start is over once the page has drawn the workspace
  config.platform.startup_call = "plugin:agents|workspace_load";
  // WebDriver sessions; only a test build of the platform honours it
  for (const std::string& arg : config.args) {
    if (arg == "--automation") config.platform.automation = true;
    if (arg == "--automation-composited") config.platform.automation_composited = true;
  }
  // before any thread: it sets and restores an environment variable
  platform::keep_gl_out_of_process(config.platform);
  // a test build opens the page a test names, such as "index.html?quota-poll-ms=300"
  if (platform::test_build()) {
    if (auto page = vantory_names::env::var("TEST_PAGE")) config.platform.main_url = *page;
  }
  app_update::configure(config, platform::test_build());
  const int status = shell::run(config);
  app_update::exec_pending_restart();
  return status;
}
