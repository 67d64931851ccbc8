// Test program: patches ui-state.json in a folder many times, one new
// composer draft per patch, so that several processes can race on the file.
// Usage: ui_state_patch_child <folder> <key prefix> <count>. Exits 0 when every
// patch succeeded, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents-plugin/workspace_store/ui_state_file/file.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ui_state_patch_child <folder> <key prefix> <count>\n");
    return 2;
  }
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    ui_state::Patch change;
    change.composer_drafts[prefix + std::to_string(i)] = "draft " + std::to_string(i);
    change.active_agent_id = std::optional<std::string>(prefix);
    auto done = ui_state::patch_in(argv[1], change);
    if (!done) {
      std::fprintf(stderr, "patch %d failed: %s\n", i, done.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
