// Helpers of the promotion tests: a clone, a project and a folder outside
// both in a temporary folder, files written with their folders, and a tree
// read back whole.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace promotion_testing {

namespace fs = std::filesystem;

// Writes the file, making its folders.
inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, bytes);
}

// Every entry below `dir` (links not followed): "link:<text>", "file:<bytes>" or "dir".
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = "file:" + testing_support::slurp(it->path());
    else out[rel] = "dir";
  }
  return out;
}

// "ok", or the failure code.
inline std::string code_of(const thread_gate::PromoteFileResult& r) { return r.ok ? "ok" : r.code.value_or("?"); }

struct World {
  testing_support::TempDir tmp{"vantory-promote"};
  fs::path base = fs::canonical(tmp.path());
  fs::path clone = base / "clone";
  fs::path project = base / "project";
  fs::path outside = base / "outside";
  World() {
    fs::create_directories(clone);
    fs::create_directories(project);
    fs::create_directories(outside);
  }
};

}  // namespace promotion_testing
