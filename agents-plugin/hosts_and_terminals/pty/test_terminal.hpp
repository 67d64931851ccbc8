// Test helpers: a shell script in a fresh terminal, and the names of the
// test process's own threads as /proc shows them.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/pty/pty.hpp"
#include "testing/files.hpp"

namespace pty_test {

struct ShTerminal {
  kit::pty::Pair pair;
  kit::pty::Child child;
};

// `sh -c script` in a fresh terminal that only the child holds, or none
// when the terminal or the child could not be had.
inline std::optional<ShTerminal> start_sh(const std::string& script) {
  auto pair = kit::pty::Pair::open({});
  if (!pair) return std::nullopt;
  spawn_gate::Command cmd = spawn_gate::command("sh");
  cmd.args({"-c", script});
  auto child = pair->start(std::move(cmd));
  if (!child) return std::nullopt;
  pair->release_secondary();
  return ShTerminal{std::move(*pair), std::move(*child)};
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = testing_support::slurp(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(std::move(name));
  }
  ::closedir(tasks);
  return out;
}

inline bool has_thread(const std::string& name) {
  for (const std::string& n : thread_names()) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace pty_test
