// What the tests of a remote agent's launch share: git run in a folder, and
// a bare origin with a project folder cloned from it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace remote_launch_testing {

inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir.string(), "-c", "user.email=t@t", "-c", "user.name=t"};
  argv.insert(argv.end(), args.begin(), args.end());
  const remote_test::Ran ran = remote_test::run_program(argv);
  ASSERT_EQ(ran.code, 0) << ran.err;
}

// A bare origin with one commit (README, a .gitignore for .env*), and a
// project folder cloned from it holding an ignored .env written a minute
// before (a file changed within the second of a seeding is copied again by
// the next one).
inline void make_origin_and_project(const std::filesystem::path& origin, const std::filesystem::path& project) {
  std::filesystem::create_directories(origin);
  git(origin, {"init", "-q", "--bare", "-b", "main"});
  const std::filesystem::path seed = origin.parent_path() / (origin.filename().string() + "-seed");
  std::filesystem::create_directories(seed);
  git(seed, {"init", "-q", "-b", "main"});
  spit(seed / "README", "hello\n");
  spit(seed / ".gitignore", ".env*\n");
  git(seed, {"add", "."});
  git(seed, {"commit", "-qm", "first"});
  git(seed, {"remote", "add", "origin", origin.string()});
  git(seed, {"push", "-q", "origin", "main"});
  ASSERT_EQ(remote_test::run_program({"git", "clone", "-q", origin.string(), project.string()}).code, 0);
  spit(project / ".env", "KEY=1\n");
  ::chmod((project / ".env").c_str(), 0640);
  std::filesystem::last_write_time(project / ".env",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
}

// Saves `projects` and the loopback host "h1" (alias "box", its base root
// `base_root`) as the workspace of `state`.
inline void save_projects_and_host(agents_plugin::AppState& state, std::vector<workspace::Project> projects,
                                   std::optional<std::string> base_root) {
  auto guard = store::lock_for_write(state.store(), state);
  ASSERT_TRUE(guard.has_value());
  guard->workspace().projects = std::move(projects);
  workspace::Host h;
  h.id = "h1";
  h.alias = "box";
  h.remote_base_root = std::move(base_root);
  guard->workspace().hosts = {h};
  ASSERT_TRUE(store::save(*guard).has_value());
}

}  // namespace remote_launch_testing
