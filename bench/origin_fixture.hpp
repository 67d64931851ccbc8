// For the benchmarks of a remote agent's launch: a bare origin with one
// commit (README, a .gitignore for .env*) under `scratch`, and a project
// folder cloned from it holding an ignored .env.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"

namespace bench_support {

// The project folder (<scratch>/proj), or empty with `failed` set.
inline std::filesystem::path make_origin_and_project(const std::filesystem::path& scratch, std::string& failed) {
  const std::filesystem::path origin = scratch / "origin.git";
  const std::filesystem::path seed = scratch / "seed";
  const std::filesystem::path folder = scratch / "proj";
  std::filesystem::create_directories(seed);
  std::ofstream(seed / "README") << "hello\n";
  std::ofstream(seed / ".gitignore") << ".env*\n";
  const std::vector<std::string> id = {"-c", "user.email=b@b", "-c", "user.name=b"};
  const std::vector<std::vector<std::string>> steps = {
      {"git", "init", "-q", "--bare", "-b", "main", origin.string()},
      {"git", "-C", seed.string(), "init", "-q", "-b", "main"},
      {"git", "-C", seed.string(), "add", "."},
      {"git", "-C", seed.string(), id[0], id[1], id[2], id[3], "commit", "-qm", "first"},
      {"git", "-C", seed.string(), "push", "-q", origin.string(), "main"},
      {"git", "clone", "-q", origin.string(), folder.string()},
  };
  for (const std::vector<std::string>& argv : steps) {
    if (remote_test::run_program(argv).code != 0) {
      failed = "setup command failed: " + argv.front();
      return {};
    }
  }
  std::ofstream(folder / ".env") << "KEY=1\n";
  // written a while before: a file changed within the second of a seeding
  // is copied again by the next one, which the relaunches would measure
  std::filesystem::last_write_time(folder / ".env",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  return folder;
}

}  // namespace bench_support
