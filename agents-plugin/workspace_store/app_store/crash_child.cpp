// Helper process of the workspace store's crash and concurrency tests: under
// the HOME it inherits, takes the write guard, adds one task, saves, drops the
// guard, again and again.
//
// Usage: app_store_crash_child <task id prefix> <count, 0 for no end> [<details bytes>]
// Writes "ready <tasks>" once set up, then the number of tasks held after
// each save reported done, each as one write(2) to standard output. Exits 2
// on a usage error, 3 when a change fails.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace {

void crash_child_say(const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) _exit(4);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Why the child gives up, on standard error (the test's log).
void crash_child_tell(const std::string& why) {
  const std::string line = "store child: " + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string prefix = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const long pad = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1500;
  store::AppState state;
  auto app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  auto loaded = workspace::load(*app);
  if (!loaded) return 3;
  *state.workspace.lock() = std::move(loaded->workspace);
  crash_child_say("ready " + std::to_string(state.workspace.lock()->tasks.size()) + "\n");
  for (long i = 0; count == 0 || i < count; ++i) {
    std::size_t held = 0;
    {
      auto guard = store::lock_for_write(state, *app);
      if (!guard) {
        crash_child_tell("lock: " + guard.error().text());
        return 3;
      }
      workspace::Task task;
      task.id = prefix + "-" + std::to_string(i);
      task.title = "task " + std::to_string(i);
      task.details = std::string(static_cast<std::size_t>(pad), 'x');
      (*guard)->tasks.push_back(std::move(task));
      if (auto saved = store::save(*guard); !saved) {
        crash_child_tell("save: " + saved.error().text());
        return 3;
      }
      held = (*guard)->tasks.size();
    }
    crash_child_say(std::to_string(held) + "\n");
  }
  return 0;
}
