// Shell lines for building test fixtures (git repositories, origins, trees):
// run with /bin/sh under "set -e", their output hidden or read back.
#pragma once

#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// `text` in single quotes for sh, with every "'" closed, escaped and reopened.
inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}
inline std::string sh_quote(const std::filesystem::path& path) { return sh_quote(std::string_view(path.native())); }

// Whether `line` ran to exit 0 under "set -e", its output thrown away.
inline bool sh_ok(const std::string& line) {
  return std::system(("set -e; " + line + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of `line` (standard error thrown away), trailing line
// breaks cut; empty when it could not run.
inline std::string sh_out(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(("set -e; " + line + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// git with a fixed identity, for commits in fixtures: `kGit + " -C dir commit ..."`.
inline constexpr std::string_view kGit = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main";

// `kGit -C '<dir>' `, for a git command in a fixture's repository.
inline std::string git_in(const std::filesystem::path& dir) { return std::string(kGit) + " -C " + sh_quote(dir) + " "; }

}  // namespace testing_support
