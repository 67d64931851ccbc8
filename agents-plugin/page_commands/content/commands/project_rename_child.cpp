// Helper process of the project rename kill test: under the HOME it
// inherits, renames the project's folder to one name, then the other, again
// and again, through the rename of project_rename.
//
// Usage: project_rename_child <project id> <name> <other name>
// Writes "ready\n" once set up, then a line after each rename saved. Exits 2
// on a usage error, 3 when the workspace cannot be loaded, 4 when a rename
// fails.
#include <unistd.h>

#include <string>
#include <string_view>

#include "agents-plugin/page_commands/content/commands/project_rename.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace {

void rename_child_say(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n <= 0) _exit(5);
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string project_id = argv[1];
  const std::string names[2] = {argv[2], argv[3]};
  store::AppState state;
  auto app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  auto loaded = workspace::load(*app);
  if (!loaded) return 3;
  *state.workspace.lock() = std::move(loaded->workspace);
  rename_child_say("ready\n");
  for (unsigned i = 0;; ++i) {
    const auto renamed = commands::rename_project(state, *app, project_id, names[i % 2]);
    if (!renamed) {
      rename_child_say("failed " + renamed.error() + "\n");
      return 4;
    }
    rename_child_say("renamed\n");
  }
}
