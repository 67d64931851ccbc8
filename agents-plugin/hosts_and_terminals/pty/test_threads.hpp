// The names of the test process's own threads, as /proc shows them.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "testing/files.hpp"

namespace pty_test {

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
