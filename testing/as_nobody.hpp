// Runs one test of this test binary again in a child as nobody (uid and gid
// 65534), for what file permissions refuse only a user other than root.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The exit status of the child running only the test `filter` with `env` set:
// 127 when the binary cannot be run as nobody, 3 when the ids cannot be
// changed, -1 when the child could not start or did not exit.
inline int rerun_as_nobody(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string arg = "--gtest_filter=" + filter;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::execl("/proc/self/exe", "test", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testing_support
