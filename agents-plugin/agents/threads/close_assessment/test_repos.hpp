// Real git repositories for the close assessment's tests: a bare origin with
// one commit on main, and the project folder cloned from it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_repos {

// Runs `script` with bash, git's identity set; throws when it fails.
inline void sh(const std::string& script) {
  const std::string full =
      "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e "
      "GIT_CONFIG_NOSYSTEM=1; set -e; " +
      script;
  std::string quoted = "'";
  for (char c : full) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  if (std::system(("bash -c " + quoted + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error(script);
}

struct World {
  std::filesystem::path origin;
  std::filesystem::path project;
  explicit World(const std::filesystem::path& dir) : origin(dir / "origin.git"), project(dir / "project") {
    std::filesystem::create_directories(dir);
    sh("git init -q --bare -b main '" + origin.string() + "' && git clone -q '" + origin.string() + "' '" +
       project.string() + "' && cd '" + project.string() +
       "' && echo hello > README && git add README && git commit -qm init && git push -q origin main");
  }
  void clone_to(const std::filesystem::path& clone) const {
    std::filesystem::create_directories(clone.parent_path());
    sh("git clone -q '" + origin.string() + "' '" + clone.string() + "'");
  }
};

}  // namespace test_repos
